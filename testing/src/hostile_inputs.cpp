/*
 * Produces malformed or oversized package and IPUIMG inputs for tests. Most helpers start from
 * bytes written by package_bytes and pass through edit_package_message. That function decodes them
 * as a wire::Application, copies the root into a builder, lets a lambda corrupt or inflate fields,
 * and serialises the result again. Other helpers return in-memory Applications or manifest text
 * with extreme host-exchange settings. The IPUIMG helpers rewrite table fields of an image from
 * build_ipuimg, so that lists share storage or carry CRCs computed another way.
 */
#include "testing/hostile_inputs.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>

#include <fmt/format.h>

#include "application.capnp.h"
#include "ipu-package/ipuimg.hpp"
#include "ipu-platform/sha256.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"

namespace testing_support {

namespace {

namespace wire = ipu::package::wire;
using Bytes = std::vector<std::uint8_t>;

// Uncompressed bytes for each block in zeros_frame: 128 KiB, so 32768 blocks make 4 GiB.
constexpr std::uint64_t kZeroBlock = 128 * 1024;

// Points the root's list field `name` at `count` records of no data and no pointers.
void make_zero_size_list(capnp::MessageBuilder& builder, std::string_view name, std::uint32_t count) {
  // The field is looked up by name in the schema, so any root field can be targeted; its slot
  // offset is its index in the root struct's pointer section.
  auto field = capnp::Schema::from<wire::Application>().findFieldByName(kj::StringPtr(std::string(name).c_str()));
  KJ_IF_MAYBE (found, field) {
    const capnp::uint slot = found->getProto().getSlot().getOffset();
    // A struct list with zero data words and zero pointers takes no space per element, so count
    // can be huge while the message stays tiny.
    builder.getRoot<capnp::AnyPointer>().getAs<capnp::AnyStruct>().getPointerSection()[slot].initAsListOfAnyStruct(
        0, 0, count);
  } else {
    throw std::invalid_argument("no list field " + std::string(name));
  }
}

}  // namespace

Bytes edit_package_message(const Bytes& bytes, const std::function<void(capnp::MessageBuilder&)>& edit,
                           unsigned first_segment_words) {
  // The length is rounded up to whole words, and the tail is zeroed first, so a length that is not
  // a multiple of 8 leaves no stray bytes in the last word.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>((bytes.size() + 7) / 8);
  std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  // The traversal limit is raised to 2^40 words, so the reader's limit does not cut off the copy
  // of the large messages built here.
  options.traversalLimitInWords = 1ull << 40;
  capnp::FlatArrayMessageReader reader(words, options);
  // first_segment_words sets the size of the builder's first segment, which controls how the
  // output is split into segments.
  capnp::MallocMessageBuilder builder(first_segment_words);
  // setRoot deep-copies the decoded root into the builder's own segments, so edit can change any
  // field in place.
  builder.setRoot(reader.getRoot<wire::Application>());
  edit(builder);
  kj::Array<capnp::word> out = capnp::messageToFlatArray(builder);
  auto out_bytes = out.asBytes();
  return Bytes(out_bytes.begin(), out_bytes.end());
}

Bytes with_fault(const Bytes& bytes, PackageFault fault, std::uint32_t index) {
  return edit_package_message(bytes, [&](capnp::MessageBuilder& builder) {
    auto root = builder.getRoot<wire::Application>();
    // index picks the blob or tile to change and must lie inside that list; the tile cases touch
    // only the tile's first segment.
    switch (fault) {
      case PackageFault::BlobDigest:
        // Flipping the low bit of the first digest byte leaves the data untouched but makes the
        // recorded SHA-256 disagree with it.
        root.getBlobs()[index].getSha256()[0] ^= 1;
        break;
      case PackageFault::BlobCodec:
        // The raw value 2 is stored through a cast instead of one of the named enumerators.
        root.getBlobs()[index].setCodec(static_cast<wire::BlobCodec>(2));
        break;
      case PackageFault::SegmentOutsideBlob:
        // This puts the first segment's blob offset at 2^40 bytes.
        root.getTiles()[index].getSegments()[0].setBlobOffset(std::uint64_t{1} << 40);
        break;
      case PackageFault::SegmentFlags:
        root.getTiles()[index].getSegments()[0].setFlags(6);
        break;
    }
  });
}

Bytes zeros_frame(std::uint64_t blocks, bool declare) {
  // The frame opens with fixed header bytes. When declare is set, the descriptor byte differs and
  // an 8-byte little-endian content size of blocks * 128 KiB follows. For example, 2 blocks give
  // 262144, written as 00 00 04 00 00 00 00 00.
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, static_cast<std::uint8_t>(declare ? 0xc0 : 0x00), 0x38};
  if (declare) {
    for (unsigned k = 0; k < 8; ++k) frame.push_back(static_cast<std::uint8_t>((blocks * kZeroBlock) >> (8 * k)));
  }
  // Each block adds exactly four bytes: a three-byte header and one content byte.
  frame.reserve(frame.size() + 4 * blocks);
  for (std::uint64_t i = 0; i < blocks; ++i) {
    // Bit 0 marks the final block, block type 1 sits in bits 1-2, and the 128 KiB size starts at
    // bit 3. In the zstd format, type 1 repeats the single following byte (here 0) that many
    // times. For the last block the header is 0x100003, stored as 03 00 10.
    std::uint32_t header = (i + 1 == blocks ? 1 : 0) | 1 << 1 | static_cast<std::uint32_t>(kZeroBlock << 3);
    frame.insert(frame.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                               static_cast<std::uint8_t>(header >> 16), 0});
  }
  return frame;
}

// Returns fixed 32 bytes that empty_tiles_zeros_bomb records as the blob's SHA-256.
Bytes zeros_4gib_digest() {
  return {0x84, 0x79, 0xe4, 0x39, 0x11, 0xdc, 0x45, 0xe8, 0x9f, 0x93, 0x4f, 0xe4, 0x8d, 0x01, 0x29, 0x7e,
          0x16, 0xf5, 0x1d, 0x17, 0xaa, 0x56, 0x1d, 0x4d, 0x1c, 0x21, 0x6b, 0x1a, 0xe0, 0xfc, 0xdd, 0xca};
}

Bytes empty_tiles_zeros_bomb(std::uint32_t tiles) {
  // 4 GiB / 128 KiB = 32768 blocks, so the frame is about 128 KiB of block headers while it
  // declares and expands to 4 GiB.
  constexpr std::uint64_t kBlocks = (std::uint64_t{4} << 30) / kZeroBlock;
  const Bytes frame = zeros_frame(kBlocks, true);
  const Bytes digest = zeros_4gib_digest();
  return edit_package_message(package_bytes(single_tile_application({1, 2, 3})), [&](capnp::MessageBuilder& builder) {
    // initBlobs(1) replaces the copied blob list with a single blob. The tiles list is then reset
    // to zero-size records, so no tile carries any segment.
    auto blob = builder.getRoot<wire::Application>().initBlobs(1)[0];
    blob.setCodec(wire::BlobCodec::ZSTD);
    blob.setUncompressedSize(kBlocks * kZeroBlock);
    blob.setData(kj::arrayPtr(frame.data(), frame.size()));
    blob.setSha256(kj::arrayPtr(digest.data(), digest.size()));
    make_zero_size_list(builder, "tiles", tiles);
  });
}

Bytes zero_size_records(std::string_view list, std::uint32_t count) {
  // Any root list can be named; make_zero_size_list throws std::invalid_argument when the root has
  // no field of that name.
  return edit_package_message(package_bytes(single_tile_application({1, 2, 3})),
                        [&](capnp::MessageBuilder& builder) { make_zero_size_list(builder, list, count); });
}

ipu::package::Application host_exchange_application(std::uint64_t page_size, std::uint64_t input_end) {
  using namespace ipu::package;
  // The base is 64 loadable tiles of 48 bytes each from seed 14; only the host exchange settings
  // vary between the helpers below.
  Application app = loadable_application(std::vector<std::size_t>(64, 48), 14);
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 0,
      .command_offset = 0,
      .pages = {HostPage{0, 4096}, HostPage{1, page_size}},
      .attach_order = {0, 1},
      .calls = {HostCall{"big", 1, 1, {HostSlice{1, 0, input_end - 16, 16}}, {}}},
  };
  return app;
}

ipu::package::Application host_arena_application(std::uint32_t pages) {
  // Pages 2 to pages are each added with a size of 0xffffffff and attached, in order. For example,
  // pages = 4 gives pages 1 to 4 at 0xffffffff bytes each, plus the 4096-byte page 0. Values below
  // 2 add nothing.
  ipu::package::Application app = host_exchange_application(0xffffffff);
  for (std::uint32_t index = 2; index <= pages; ++index) {
    app.host_exchange.pages.push_back({index, 0xffffffff});
    app.host_exchange.attach_order.push_back(index);
  }
  return app;
}

ipu::package::Application overlapping_slices_application(std::uint32_t slices, std::uint64_t page_size) {
  ipu::package::Application app = host_exchange_application(page_size);
  // The call's inputs become slices identical copies of one page-1 slice ending in page_size, so
  // every pair of inputs overlaps exactly.
  app.host_exchange.calls[0].inputs.assign(slices, ipu::package::HostSlice{1, 0, 0, page_size});
  return app;
}

Bytes padded_empty_tiles(std::uint32_t tiles) {
  // The padding is 8 bytes of text per tile, so the message grows with the tile count (1000 tiles
  // add 8000 bytes) while the tile records themselves take no space.
  const std::string padding(std::size_t{tiles} * 8, 'p');
  return edit_package_message(package_bytes(single_tile_application({1, 2, 3})), [&](capnp::MessageBuilder& builder) {
    builder.getRoot<wire::Application>().setCompilerVersion(padding);
    make_zero_size_list(builder, "tiles", tiles);
  });
}

Bytes full_tiles_package(std::uint32_t tiles) {
  using namespace ipu::package;
  // Each segment runs from this start address to kTileMemoryEnd, filling the rest of tile memory.
  constexpr std::uint32_t kStart = 0x4c010;
  constexpr std::uint32_t kSize = kTileMemoryEnd - kStart;
  // Written with empty blobs and segments of no file bytes, then given their blobs below the
  // writer.
  Application app;
  app.blobs.resize(tiles);
  for (std::uint32_t i = 0; i < tiles; ++i) {
    app.tiles.push_back(TileImage{.physical_tile = i,
                                  .entry_point = kStart,
                                  .segments = {Segment{.address = kStart, .memory_size = kSize, .blob = i, .flags = 7}}});
  }
  const Bytes skeleton = package_bytes(app);
  return edit_package_message(skeleton, [&](capnp::MessageBuilder& builder) {
    auto root = builder.getRoot<wire::Application>();
    // One content buffer and one frame buffer, sized by ZSTD_compressBound, are reused for every
    // tile; only the first four content bytes change between tiles.
    Bytes content(kSize, 0);
    Bytes frame(ZSTD_compressBound(kSize));
    for (std::uint32_t i = 0; i < tiles; ++i) {
      // Writing i little-endian into the first four bytes makes every tile's content and digest
      // distinct; for example, tile 258 starts with 02 01 00 00.
      for (unsigned k = 0; k < 4; ++k) content[k] = static_cast<std::uint8_t>(i >> (8 * k));
      const Digest digest = ipu::platform::sha256(content);
      const std::size_t length = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
      if (ZSTD_isError(length)) throw std::runtime_error("zstd compression failed");
      auto blob = root.getBlobs()[i];
      blob.setCodec(wire::BlobCodec::ZSTD);
      blob.setUncompressedSize(kSize);
      // setData copies the compressed bytes into the message, so frame can be overwritten for the
      // next tile.
      blob.setData(kj::arrayPtr(frame.data(), length));
      blob.setSha256(kj::arrayPtr(digest.data(), digest.size()));
      root.getTiles()[i].getSegments()[0].setFileSize(kSize);
      // The in-memory app mirrors the digests and file sizes now written to the message, so
      // build_digest below covers the same content the message claims.
      app.blobs[i].digest = digest;
      app.tiles[i].segments[0].file_size = kSize;
    }
    const Digest digest = app.build_digest();
    // The skeleton's build digest was computed with empty blobs and zero file sizes, so it is
    // replaced here.
    root.setBuildDigest(kj::arrayPtr(digest.data(), digest.size()));
  });
}

Bytes ipuimg_distinct_lists(std::uint32_t tiles) {
  // The template has the size of tile memory, so computing each tile's image CRC by a full pass
  // would be slow; the loop derives it from the template CRC instead.
  IpuimgLayout layout{.template_image = tile_like_bytes(ipu::package::kTileMemorySize, 5)};
  layout.tiles.resize(tiles);
  BuiltIpuimg built = build_ipuimg(layout);
  const std::span<const std::uint8_t> templ = layout.template_image;
  const std::uint32_t template_crc = built.u32(BuiltIpuimg::kTemplateCrc);
  for (std::uint32_t i = 0; i < tiles; ++i) {
    // CRC-32 is affine: the image's CRC is the template's, changed by the patched bytes'
    // difference carried through the bytes after them.
    const std::uint32_t at = 4 * i % (ipu::package::kTileMemorySize - 3);
    const std::uint8_t patch[4] = {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16), 0xa5};
    const std::uint32_t difference = ipu::package::crc32(patch) ^ ipu::package::crc32(templ.subspan(at, 4));
    const auto after = static_cast<z_off_t>(templ.size() - at - 4);
    const auto crc = static_cast<std::uint32_t>(template_crc ^ ::crc32_combine(difference, 0, after));
    // Each tile gets its own one-patch list appended after everything build_ipuimg wrote: an
    // 8-byte head with the offset and length 4, then the 4 patch bytes, 12 bytes in all.
    built.set_u64(BuiltIpuimg::patch_offset(i), built.bytes.size());
    built.set_u32(BuiltIpuimg::patch_size(i), 12);
    built.set_u32(BuiltIpuimg::image_crc(i), crc);
    const std::uint8_t head[8] = {std::uint8_t(at), std::uint8_t(at >> 8), std::uint8_t(at >> 16), 0, 4, 0, 0, 0};
    built.bytes.insert(built.bytes.end(), std::begin(head), std::end(head));
    built.bytes.insert(built.bytes.end(), std::begin(patch), std::end(patch));
  }
  return built.bytes;
}

// All patches are placed in the last tile's list, which build_ipuimg writes normally. Each earlier
// tile i is then pointed at the start of that same run, with a size covering only patches 0 to i,
// so the lists nest as prefixes.
Bytes ipuimg_nested_lists(std::uint32_t tiles) {
  IpuimgLayout layout{.template_image = tile_like_bytes(64, 6)};
  layout.tiles.resize(tiles);
  for (std::uint32_t i = 0; i < tiles; ++i) {
    layout.tiles.back().patches.push_back(
        {.offset = 4 * (i % 16), .data = {std::uint8_t(i), std::uint8_t(i >> 8), std::uint8_t(i >> 16), 0x5a}});
  }
  BuiltIpuimg built = build_ipuimg(layout);
  const std::uint64_t run = built.patch_lists.back();
  std::vector<std::uint8_t> image = layout.template_image;
  for (std::uint32_t i = 0; i + 1 < tiles; ++i) {
    const IpuimgPatch& patch = layout.tiles.back().patches[i];
    // image accumulates patches in order, matching the prefix tile i reads; order matters because
    // offsets repeat every 16 patches and later patches overwrite earlier ones.
    std::copy(patch.data.begin(), patch.data.end(), image.begin() + patch.offset);
    built.set_u64(BuiltIpuimg::patch_offset(i), run);
    // Each patch takes 12 bytes: an 8-byte head and 4 data bytes.
    built.set_u32(BuiltIpuimg::patch_size(i), 12 * (i + 1));
    built.set_u32(BuiltIpuimg::image_crc(i), ipu::package::crc32(image));
  }
  return built.bytes;
}

ipu::package::Application many_calls_application(std::uint32_t calls) {
  ipu::package::Application app = host_exchange_application(4096);
  // The base call is dropped. Each new call has id i and no slices, so 1000 calls are named call-0
  // to call-999.
  app.host_exchange.calls.clear();
  for (std::uint32_t i = 0; i < calls; ++i)
    app.host_exchange.calls.push_back(ipu::package::HostCall{fmt::format("call-{}", i), i, 0, {}, {}});
  return app;
}

std::string many_calls_manifest(std::uint32_t calls) {
  // The manifest has one page, one attach and a command location, then three lines per call. Call
  // names are written in hex while the number stays decimal, so call 255 is named cff with number
  // 255.
  std::string text = "IPU-HOST-EXCHANGE 1\npage 0 4096\nattach 0\ncommand 0 0\n";
  for (std::uint32_t i = 0; i < calls; ++i) {
    text += fmt::format("call c{:x} {} 1\ninput c{:x} 0 16 0 8\noutput c{:x} 0 32 0 8\n", i, i, i, i);
  }
  return text;
}

}  // namespace testing_support
