/*
 * Checks an application against its structural rules, and finds, adds and lays out blobs.
 * `validate` runs the rules in a fixed order: at least one tile, device configuration writes,
 * unique tile numbers, each tile's segments through `SegmentRules`, bindings, then the host
 * exchange. The first broken rule throws `PackageError::invalid`. The rules need only a size for
 * each blob, so a reader that has dropped blob bytes can still run them. `Application::add_blob`
 * and `BlobIndex::add` both reuse a blob with an equal digest. `tile_image` lays segment bytes
 * over a zero-filled buffer that spans the tile's segments.
 */
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::package {

namespace {

using ipu::platform::name_escaped;

constexpr std::string_view kLogTarget = "ipu_package";

// Every rule failure goes through here, so callers need no code after a failed check.
[[noreturn]] void fail(std::string rule) { throw PackageError::invalid(std::move(rule)); }

// Overflow-free "offset + size > limit" for 64-bit values.
bool exceeds(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Testing `offset` first stops `limit - offset` from wrapping. For example, offset 10, size 5
  // and limit 12 gives 5 > 2, which is true.
  return offset > limit || size > limit - offset;
}

// `tiles`: the application's physical tile numbers, sorted.
void check_bindings(const Application& app, const std::vector<std::uint32_t>& tiles) {
  // Names must be unique across inputs, outputs and weights taken together. The views point into
  // the bindings' own strings, which outlive the set.
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        fail(fmt::format("empty or duplicate binding {}", name_escaped(binding.name)));
      }
      for (const RegionSlice& slice : binding.slices) {
        // Capping the size at 32 bits lets the 64-bit sum with a 32-bit address never wrap. For
        // example, address 0xfffffff0 with size 0x20 gives 0x100000010, which fails the next
        // check.
        if (slice.size > 0xffffffffu) fail(fmt::format("binding {} slice is too large", name_escaped(binding.name)));
        std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
        if (end > 0xffffffffu) fail("binding address overflow");
        // `tiles` must be sorted for `binary_search`. `end` is exclusive, so a slice may end
        // exactly at `kTileMemoryEnd`.
        if (!std::binary_search(tiles.begin(), tiles.end(), slice.tile) || slice.tile_address < kTileMemoryBase || end > kTileMemoryEnd) {
          fail(fmt::format("binding {} references invalid tile memory", name_escaped(binding.name)));
        }
      }
    }
  }
}

void check_host_exchange(const HostExchange& host) {
  // Maps each page index to its size. A repeated index fails at once.
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  page_sizes.reserve(host.pages.size());
  for (const HostPage& page : host.pages) {
    if (!page_sizes.emplace(page.index, page.size).second) fail("invalid host page table");
  }
  for (std::uint32_t index : host.attach_order) {
    if (!page_sizes.contains(index)) fail("invalid host page table");
  }
  // The command word is checked only when there are calls. Its 4 bytes must fit the page: with a
  // 16-byte page, offset 12 passes and 13 fails.
  if (!host.calls.empty()) {
    auto page = page_sizes.find(host.command_page);
    if (page == page_sizes.end() || exceeds(host.command_offset, 4, page->second)) {
      fail("invalid host startup protocol");
    }
  }
  for (const HostCall& call : host.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end())
          fail(fmt::format("host call {} references missing page", name_escaped(call.name)));
        if (exceeds(slice.page_offset, slice.size, page->second)) {
          fail(fmt::format("host call {} exceeds page bounds", name_escaped(call.name)));
        }
      }
    }
  }
}

}  // namespace

void SegmentRules::check(const TileImage& tile, std::span<const std::uint64_t> blob_sizes) {
  // `ranges_` is reused across tiles, so it is cleared before each tile.
  ranges_.clear();
  for (const Segment& segment : tile.segments) {
    std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    if (end > 0xffffffffu) fail("segment address overflow");
    // The short-circuit `||` makes the `blob >= size` test run before `blob_sizes[segment.blob]`
    // is indexed.
    bool invalid = segment.address < kTileMemoryBase || end > kTileMemoryEnd ||
                   segment.file_size > segment.memory_size || segment.blob >= blob_sizes.size() ||
                   exceeds(segment.blob_offset, segment.file_size, blob_sizes[segment.blob]);
    if (invalid) fail(fmt::format("invalid segment on tile {}", tile.physical_tile));
    // Ranges are half-open, as [address, end). Empty segments cannot overlap anything, so they are
    // left out.
    if (segment.memory_size != 0) ranges_.emplace_back(segment.address, end);
  }
  std::sort(ranges_.begin(), ranges_.end());
  for (std::size_t i = 1; i < ranges_.size(); ++i) {
    // With ranges sorted by start, any overlap also shows up between some pair of neighbours.
    // [0x10,0x20) and [0x18,0x30) fail, while [0x10,0x20) and [0x20,0x30) pass.
    if (ranges_[i].first < ranges_[i - 1].second) {
      fail(fmt::format("overlapping segments on tile {}", tile.physical_tile));
    }
  }
}

void Application::validate() const {
  // Sizes come from the bytes held in memory. The reader passes decoded sizes instead, because it
  // may have dropped the bytes.
  std::vector<std::uint64_t> sizes(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) sizes[i] = blobs[i].bytes.size();
  validate(sizes);
}

void Application::validate(std::span<const std::uint64_t> blob_sizes) const {
  if (tiles.empty()) fail("application has no tiles");

  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    // Each offset must be a multiple of 4 and appear only once.
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      fail("unaligned or duplicate device configuration write");
    }
  }

  // Tile numbers sorted once serve both the duplicate check and the bindings' look-ups. The
  // first duplicate in list order is the smallest position that repeats an earlier number.
  std::vector<std::pair<std::uint32_t, std::size_t>> numbers(tiles.size());
  // The pairs sort by number and then by position. For tiles [5,3,5,3], the repeats sit at
  // positions 3 and 2, so `first_duplicate` is 2.
  for (std::size_t i = 0; i < tiles.size(); ++i) numbers[i] = {tiles[i].physical_tile, i};
  std::sort(numbers.begin(), numbers.end());
  std::size_t first_duplicate = tiles.size();
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i].first == numbers[i - 1].first) first_duplicate = std::min(first_duplicate, numbers[i].second);
  }

  SegmentRules segments;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Tiles before the first duplicate have their segments checked first, so a segment error there
    // is reported instead of the duplicate.
    if (i == first_duplicate) fail(fmt::format("duplicate physical tile {}", tiles[i].physical_tile));
    segments.check(tiles[i], blob_sizes);
  }

  // These numbers are taken from the sorted pairs, so they stay sorted for `check_bindings`.
  std::vector<std::uint32_t> tile_numbers(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) tile_numbers[i] = numbers[i].first;
  check_bindings(*this, tile_numbers);
  check_host_exchange(host_exchange);
}

std::size_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  Digest digest = ipu::platform::sha256(bytes);
  return add_blob(digest, std::move(bytes));
}

std::size_t Application::add_blob(const Digest& digest, std::vector<std::uint8_t> bytes) {
  // A linear search by digest. On a match, the existing index is returned and `bytes` is dropped.
  auto found = std::find_if(blobs.begin(), blobs.end(), [&](const Blob& blob) { return blob.digest == digest; });
  if (found != blobs.end()) return static_cast<std::size_t>(found - blobs.begin());
  blobs.push_back(Blob{digest, std::move(bytes)});
  return blobs.size() - 1;
}

std::size_t BlobIndex::DigestHash::operator()(const Digest& digest) const noexcept {
  // A SHA-256 digest is already uniformly spread.
  std::size_t h = 0;
  // The hash is the first `sizeof(std::size_t)` bytes of the digest.
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

std::optional<std::size_t> BlobIndex::find(const Digest& digest) const {
  auto found = first_.find(digest);
  if (found == first_.end()) return std::nullopt;
  return found->second;
}

std::size_t BlobIndex::add(Application& app, const Digest& digest, std::vector<std::uint8_t> bytes) {
  // The map records the index the new blob will take. If `push_back` throws, the entry is erased,
  // so the map never names a missing blob.
  auto [at, added] = first_.try_emplace(digest, app.blobs.size());
  if (!added) return at->second;
  try {
    app.blobs.push_back(Blob{digest, std::move(bytes)});
  } catch (...) {
    first_.erase(at);
    throw;
  }
  return at->second;
}

std::size_t BlobIndex::add(Application& app, std::vector<std::uint8_t> bytes) {
  Digest digest = ipu::platform::sha256(bytes);
  return add(app, digest, std::move(bytes));
}

std::vector<std::uint8_t> Application::tile_image(std::uint32_t physical_tile) const {
  std::vector<ImagePiece> pieces;
  // The buffer starts zero-filled. Gaps between segments, and any memory beyond a segment's file
  // bytes, stay zero.
  std::vector<std::uint8_t> image(tile_image_pieces(physical_tile, pieces));
  // In segment order, so that a later segment wins where an application that breaks the rules
  // overlaps two.
  for (const ImagePiece& piece : pieces) std::copy(piece.bytes.begin(), piece.bytes.end(), image.begin() + piece.offset);
  return image;
}

std::size_t Application::tile_image_pieces(std::uint32_t physical_tile, std::vector<ImagePiece>& pieces) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) fail(fmt::format("unknown tile {}", physical_tile));
  if (tile->segments.empty()) fail("tile has no loadable segments");

  // `base` is the lowest segment address, and `length` reaches the furthest segment end. Segments
  // at 0x100 of size 0x40 and at 0x200 of size 0x10 give base 0x100 and length 0x110.
  std::uint32_t base = tile->segments.front().address;
  for (const Segment& segment : tile->segments) base = std::min(base, segment.address);
  std::uint64_t length = 0;
  for (const Segment& segment : tile->segments) {
    length = std::max(length, std::uint64_t{segment.address} - base + segment.memory_size);
  }
  IPU_TRACE(kLogTarget, "reconstructing tile image", {"physical_tile", physical_tile},
            {"load_base", ipu::platform::log::display(fmt::format("0x{:x}", base))},
            {"image_bytes", length});

  pieces.clear();
  for (const Segment& segment : tile->segments) {
    // Clamped so that an application that breaks the rules cannot read past a blob or write
    // past the image.
    if (segment.blob >= blobs.size()) continue;
    const std::vector<std::uint8_t>& blob = blobs[segment.blob].bytes;
    if (segment.blob_offset >= blob.size()) continue;
    // The copy is limited by the file size, the memory size and what the blob holds past the
    // offset. Each piece is a span into `blobs`, so it is valid only while `blobs` is left
    // unchanged.
    std::uint64_t count = std::min<std::uint64_t>({segment.file_size, segment.memory_size,
                                                   blob.size() - segment.blob_offset});
    if (count == 0) continue;
    pieces.push_back({static_cast<std::size_t>(std::uint64_t{segment.address} - base),
                      std::span(blob).subspan(static_cast<std::size_t>(segment.blob_offset),
                                              static_cast<std::size_t>(count))});
  }
  return static_cast<std::size_t>(length);
}

}  // namespace ipu::package
