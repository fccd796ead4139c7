#include "ipu-package/ipuimg.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/blob_bound.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-platform/sha256.hpp"

namespace ipu::package {

namespace {

constexpr std::string_view kLogTarget = "ipu_package";

[[noreturn]] void fail(std::string text) { throw PackageError::invalid(std::move(text)); }

struct Header {
  std::uint32_t tile_count;
  std::uint32_t linked_base_address;
  std::uint32_t image_size;
  std::uint32_t entry_point;
  std::uint32_t template_crc;
  std::span<const std::uint8_t> template_image;
};

// The header, the dimensions and the template, checked in the format's order.
Header read_header(std::span<const std::uint8_t> input) {
  if (input.size() < kIpuimgHeaderSize || std::memcmp(input.data(), kIpuimgMagic.data(), kIpuimgMagic.size()) != 0 ||
      legacy_u32(input, 8) != kIpuimgVersion) {
    fail("invalid legacy IPUIMG header");
  }
  Header h{};
  h.tile_count = legacy_u32(input, 12);
  h.linked_base_address = legacy_u32(input, 16);
  h.image_size = legacy_u32(input, 20);
  h.entry_point = legacy_u32(input, 24);
  h.template_crc = legacy_u32(input, 28);
  std::uint32_t template_tile = legacy_u32(input, 32);
  if (h.tile_count == 0 || h.image_size == 0 || template_tile >= h.tile_count || legacy_u32(input, 36) != 0) {
    fail("invalid legacy IPUIMG dimensions");
  }
  std::size_t records = 0;
  std::size_t records_end = 0;
  if (__builtin_mul_overflow(std::size_t{h.tile_count}, kIpuimgRecordSize, &records) ||
      __builtin_add_overflow(records, kIpuimgHeaderSize, &records_end)) {
    fail("legacy IPUIMG record overflow");
  }
  std::size_t template_end = 0;
  if (__builtin_add_overflow(records_end, std::size_t{h.image_size}, &template_end)) {
    fail("legacy IPUIMG template overflow");
  }
  if (template_end > input.size()) fail("truncated legacy IPUIMG template");
  h.template_image = input.subspan(records_end, h.image_size);
  if (crc32(h.template_image) != h.template_crc) fail("legacy IPUIMG template checksum");
  return h;
}

// A byte range of a tile image that patches wrote.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
  bool operator<(const Range& other) const { return begin < other.begin; }
};

// Copies every patch entry of [cursor, patch_end) over `image` and notes where it wrote.
void apply_patches(std::span<const std::uint8_t> input, std::uint64_t cursor, std::uint64_t patch_end,
                   std::span<std::uint8_t> image, std::vector<Range>& written) {
  written.clear();
  while (cursor < patch_end) {
    std::uint32_t offset = legacy_u32(input, cursor);
    std::uint32_t size = legacy_u32(input, cursor + 4);
    cursor += 8;
    std::uint64_t source_end = 0;
    if (__builtin_add_overflow(cursor, std::uint64_t{size}, &source_end) || source_end > patch_end) {
      fail("legacy IPUIMG patch data");
    }
    if (std::uint64_t{offset} + size > image.size()) fail("legacy IPUIMG patch range");
    if (size != 0) {
      std::memcpy(image.data() + offset, input.data() + cursor, size);
      written.push_back({offset, std::uint64_t{offset} + size});
    }
    cursor = source_end;
  }
}

// The CRC-32 of a patched image from that of its template. CRC-32 is affine: for equal lengths
// crc(a ^ b) = crc(a) ^ crc(b) ^ crc(zeros), so the image's CRC is the template's, changed by
// each written range's own difference carried through the zero bytes after it. When patches
// cover much of the image, the plain CRC is cheaper.
std::uint32_t patched_crc(std::span<const std::uint8_t> image, std::span<const std::uint8_t> template_image,
                          std::uint32_t template_crc, std::vector<Range>& written) {
  std::sort(written.begin(), written.end());
  std::size_t merged = 0;
  std::uint64_t bytes = 0;
  for (const Range& r : written) {
    if (merged != 0 && r.begin <= written[merged - 1].end) {
      written[merged - 1].end = std::max(written[merged - 1].end, r.end);
    } else {
      written[merged++] = r;
    }
  }
  written.resize(merged);
  for (const Range& r : written) bytes += r.end - r.begin;
  // A shift through the zeros costs about as much as 8 KiB of plain CRC.
  if (2 * bytes + 8192 * std::uint64_t{merged} >= image.size()) return crc32(image);

  std::uint32_t crc = template_crc;
  for (const Range& r : written) {
    auto length = static_cast<std::size_t>(r.end - r.begin);
    std::uint32_t difference = crc32(image.subspan(r.begin, length)) ^ crc32(template_image.subspan(r.begin, length));
    uLong shift = ::crc32_combine_gen64(static_cast<z_off64_t>(image.size() - r.end));
    crc ^= static_cast<std::uint32_t>(::crc32_combine_op(difference, 0, shift));
  }
  return crc;
}

// Whether one segment of `size` bytes at `base` lies inside tile memory.
bool placement_fits(std::uint32_t base, std::uint32_t size) {
  return base >= kTileMemoryBase && std::uint64_t{base} + size <= kTileMemoryEnd;
}

// A patch list by where it lies: equal extents give equal images.
struct Extent {
  std::uint64_t offset;
  std::uint32_t size;
  bool operator==(const Extent&) const = default;
};
struct ExtentHash {
  std::size_t operator()(const Extent& e) const noexcept {
    return std::hash<std::uint64_t>{}(e.offset * 0x9e3779b97f4a7c15ull ^ e.size);
  }
};

// What the records describe before any image is made: the distinct images (a tile without patches
// is the template; equal lists give equal images) and the bytes of their patch lists. A record
// whose list lies outside the input fails at its own step and is not counted.
struct Described {
  std::uint64_t images = 0;
  std::uint64_t list_bytes = 0;
};

Described describe(std::span<const std::uint8_t> input, const Header& h) {
  std::unordered_set<Extent, ExtentHash> lists;
  bool template_image = false;
  Described d;
  for (std::uint32_t i = 0; i < h.tile_count; ++i) {
    const std::uint64_t record = kIpuimgHeaderSize + kIpuimgRecordSize * std::uint64_t{i};
    const std::uint64_t patch_offset = legacy_u64(input, record);
    const std::uint32_t patch_size = legacy_u32(input, record + 8);
    if (patch_size == 0) {
      template_image = true;
    } else if (patch_offset <= input.size() && patch_size <= input.size() - patch_offset &&
               lists.insert({patch_offset, patch_size}).second) {
      d.list_bytes += patch_size;
    }
  }
  d.images = lists.size() + (template_image ? 1 : 0);
  return d;
}

// Holds what the file describes against what it may: its images against the package's blob
// bound, and the patch bytes applied over all of them against the bytes the file holds, which
// only lists that overlap can exceed. Nothing is built for a file that must fail.
void check_described(std::span<const std::uint8_t> input, const Header& h) {
  const Described d = describe(input, h);
  // Every tile holds content: one segment each, on distinct physical tiles.
  check_blob_bound(d.images * h.image_size, h.tile_count);
  if (d.list_bytes > input.size()) fail("legacy IPUIMG patch lists overlap beyond the size of the image");
}

// Runs every format check. With `keep`, builds the application (without validating it);
// without, only checks, holding one scratch image and no blobs.
class Converter {
 public:
  Converter(std::span<const std::uint8_t> input, const Header& h, bool keep) : input_(input), h_(h), keep_(keep) {
    if (keep_) app_.tiles.reserve(h_.tile_count);
  }

  Application run() && {
    for (std::uint32_t i = 0; i < h_.tile_count; ++i) {
      const std::size_t blob = tile_blob(i);
      if (keep_) add_tile(i, blob);
    }
    return std::move(app_);
  }

 private:
  struct Converted {
    std::uint32_t crc;
    std::size_t blob;
  };

  // Checks tile `i`'s image against its CRC; the blob that holds it when the image is kept.
  std::size_t tile_blob(std::uint32_t i) {
    const std::uint64_t record = kIpuimgHeaderSize + kIpuimgRecordSize * std::uint64_t{i};
    const std::uint64_t patch_offset = legacy_u64(input_, record);
    const std::uint32_t patch_size = legacy_u32(input_, record + 8);
    const std::uint32_t image_crc = legacy_u32(input_, record + 12);
    std::uint64_t patch_end = 0;
    if (__builtin_add_overflow(patch_offset, std::uint64_t{patch_size}, &patch_end) || patch_end > input_.size()) {
      fail("legacy IPUIMG patch extent");
    }
    if (patch_size == 0) {
      // The image is the template, whose CRC has been checked.
      if (image_crc != h_.template_crc) fail(fmt::format("legacy IPUIMG tile {} checksum", i));
      if (!keep_) return 0;
      if (!template_blob_) template_blob_ = intern({h_.template_image.begin(), h_.template_image.end()});
      return *template_blob_;
    }
    if (auto known = by_extent_.find({patch_offset, patch_size}); known != by_extent_.end()) {
      if (image_crc != known->second.crc) fail(fmt::format("legacy IPUIMG tile {} checksum", i));
      return known->second.blob;
    }
    scratch_.assign(h_.template_image.begin(), h_.template_image.end());
    apply_patches(input_, patch_offset, patch_end, scratch_, written_);
    const std::uint32_t crc = patched_crc(scratch_, h_.template_image, h_.template_crc, written_);
    if (crc != image_crc) fail(fmt::format("legacy IPUIMG tile {} checksum", i));
    std::size_t blob = 0;
    if (keep_) {
      blob = intern(std::move(scratch_));
      scratch_ = {};
    }
    by_extent_.emplace(Extent{patch_offset, patch_size}, Converted{crc, blob});
    return blob;
  }

  // Each image is digested once and moved, not copied, into its blob.
  std::size_t intern(std::vector<std::uint8_t>&& image) {
    const Digest digest = ipu::platform::sha256(image);
    return blobs_.add(app_, digest, std::move(image));
  }

  void add_tile(std::uint32_t i, std::size_t blob) {
    app_.tiles.push_back(TileImage{
        .physical_tile = i,
        .entry_point = h_.entry_point,
        .command_address = 0,
        .diagnostic_address = 0,
        .segments = {Segment{.address = h_.linked_base_address,
                             .memory_size = h_.image_size,
                             .blob = blob,
                             .blob_offset = 0,
                             .file_size = h_.image_size,
                             .flags = kImportedSegmentFlags}},
    });
  }

  std::span<const std::uint8_t> input_;
  const Header& h_;
  bool keep_;
  Application app_;
  BlobIndex blobs_;
  std::unordered_map<Extent, Converted, ExtentHash> by_extent_;
  std::optional<std::size_t> template_blob_;
  std::vector<std::uint8_t> scratch_;
  std::vector<Range> written_;
};

Application convert(std::span<const std::uint8_t> input, const Header& h, bool keep) {
  return Converter(input, h, keep).run();
}

}  // namespace

std::uint32_t legacy_u32(std::span<const std::uint8_t> input, std::uint64_t offset) {
  if (offset > input.size() || input.size() - offset < 4) fail("truncated legacy IPUIMG");
  const std::uint8_t* p = input.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t legacy_u64(std::span<const std::uint8_t> input, std::uint64_t offset) {
  std::uint64_t low = legacy_u32(input, offset);
  std::uint64_t high = legacy_u32(input, offset + 4);
  return high << 32 | low;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

Application Application::import_ipuimg(std::span<const std::uint8_t> image) {
  Header header = read_header(image);
  check_described(image, header);
  if (!placement_fits(header.linked_base_address, header.image_size)) {
    // The rules will refuse every tile: check the format without keeping an image per tile,
    // then let the rules say why on the first tile.
    convert(image, header, false);
    Application probe;
    probe.tiles.push_back(TileImage{
        .physical_tile = 0,
        .entry_point = header.entry_point,
        .command_address = 0,
        .diagnostic_address = 0,
        .segments = {Segment{.address = header.linked_base_address,
                             .memory_size = header.image_size,
                             .blob = 0,
                             .blob_offset = 0,
                             .file_size = header.image_size,
                             .flags = kImportedSegmentFlags}},
    });
    probe.validate();
  }
  Application app = convert(image, header, true);
  app.validate();
  IPU_INFO(kLogTarget, "imported legacy IPUIMG", {"tile_count", header.tile_count}, {"blobs", app.blobs.size()});
  return app;
}

}  // namespace ipu::package
