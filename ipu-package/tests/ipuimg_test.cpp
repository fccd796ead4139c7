/*
 * Tests Application::import_ipuimg, which turns a legacy IPUIMG file into an Application, along
 * with the crc32, legacy_u32 and legacy_u64 helpers it reads with. testing_support::build_ipuimg
 * builds each file from an IpuimgLayout: a template image, one record per tile, and patch lists.
 * BuiltIpuimg exposes the header and record offsets, so a case can corrupt a single field. The
 * tests pin several behaviours: each tile becomes one segment over its patched image, and equal
 * images share a blob in first-seen order. Every checksum is verified, and errors arrive in a
 * fixed order with fixed texts. A bad placement fails before the heap holds an image per tile.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/ipuimg.hpp"
#include "ipu-platform/log.hpp"
#include "support.hpp"
#include "testing/heap_peak.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/expect_error.hpp"

namespace {

using ipu::package::Application;
using ipu::package::PackageError;
using testing_support::BuiltIpuimg;
using testing_support::IpuimgLayout;
using testing_support::error_of;
using Bytes = std::vector<std::uint8_t>;

// Five tiles of a 64-byte template: tiles 1 and 3 patched, tile 4 sharing tile 1's list.
IpuimgLayout five_tiles() {
  // The bytes are seeded, so each build of this layout is identical and check_cases can measure
  // the file's end once.
  IpuimgLayout layout{.template_image = testing_support::random_bytes(64, 7)};
  layout.linked_base_address = 0x4c010;
  layout.entry_point = 0x4c020;
  // Tile 2 holds the template. Tiles 0 and 2 are unpatched, so both reuse the template's blob.
  layout.template_tile = 2;
  layout.tiles.resize(5);
  // The second patch covers bytes 60 to 63 and ends exactly at the 64-byte image's end.
  layout.tiles[1].patches = {{.offset = 0, .data = {1, 2, 3, 4}}, {.offset = 60, .data = {9, 9, 9, 9}}};
  layout.tiles[3].patches = {{.offset = 8, .data = {0xaa, 0xbb}}};
  // Tile 4's record reuses tile 1's list, so it yields tile 1's image and blob.
  layout.tiles[4].same_list_as = 1;
  return layout;
}

// Returns the exception text, or "no error" when the import succeeds, so one string comparison
// covers both outcomes.
std::string import_error(const Bytes& bytes) {
  return package_test::outcome_of([&] { Application::import_ipuimg(bytes); });
}

TEST(Crc32, MatchesTheBitwiseDefinition) {
  const std::string digits = "123456789";
  Bytes check(digits.begin(), digits.end());
  // 0xcbf43926 is the standard CRC-32 check value for the ASCII digits 1 to 9, and the CRC of
  // empty input is 0.
  EXPECT_EQ(ipu::package::crc32(check), 0xcbf43926u);
  EXPECT_EQ(testing_support::bitwise_crc32(check), 0xcbf43926u);
  EXPECT_EQ(ipu::package::crc32({}), 0u);
  // Odd lengths, and one just past 4096, leave bytes over after any whole-word step. Each size
  // also serves as its data's seed.
  for (std::size_t size : {1u, 3u, 8u, 31u, 4099u}) {
    Bytes data = testing_support::random_bytes(size, size);
    EXPECT_EQ(ipu::package::crc32(data), testing_support::bitwise_crc32(data)) << size;
    // table_crc32 must agree too, so all three implementations are checked against one another.
    EXPECT_EQ(testing_support::table_crc32(data), testing_support::bitwise_crc32(data)) << size;
  }
}

TEST(LegacyWords, ReadLittleEndianInsideTheInputOnly) {
  Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Bytes 1, 2, 3, 4 read little-endian give 0x04030201.
  EXPECT_EQ(ipu::package::legacy_u32(data, 0), 0x04030201u);
  // Offset 5 is the last at which four bytes fit in nine.
  EXPECT_EQ(ipu::package::legacy_u32(data, 5), 0x09080706u);
  EXPECT_EQ(ipu::package::legacy_u64(data, 1), 0x0908070605040302ull);
  // Offset 6 needs byte 9, which lies past the input. ~0 and ~0 - 2 make offset + 4 wrap past
  // 2^64, so the bound check must hold even where that sum overflows.
  for (std::uint64_t offset : {6ull, 9ull, 10ull, ~0ull, ~0ull - 2}) {
    const PackageError e = error_of<PackageError>([&] { ipu::package::legacy_u32(data, offset); });
    EXPECT_STREQ(e.what(), "invalid package: truncated legacy IPUIMG");
    EXPECT_EQ(e.kind(), PackageError::Kind::Invalid);
  }
  // Offset 1 is the last that fits eight bytes. Offset 2 would need byte 9.
  EXPECT_THROW(ipu::package::legacy_u64(data, 2), PackageError);
}

TEST(ImportIpuimg, BuildsOneTileAndSegmentPerRecord) {
  IpuimgLayout layout = five_tiles();
  Application app = Application::import_ipuimg(testing_support::build_ipuimg(layout).bytes);

  EXPECT_EQ(app.compiler_version, "0.1.0");
  // Blobs in first-seen order: template (tile 0), tile 1's image, tile 3's image.
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, layout.template_image);
  EXPECT_EQ(app.blobs[1].bytes, testing_support::ipuimg_tile_image(layout, 1));
  EXPECT_EQ(app.blobs[2].bytes, testing_support::ipuimg_tile_image(layout, 3));
  for (const auto& blob : app.blobs) EXPECT_EQ(blob.digest, ipu::platform::sha256(blob.bytes));

  // Tiles 0 and 2 are unpatched and tile 4 repeats tile 1's list, so the tiles map to blobs 0, 1,
  // 0, 2, 1.
  const std::size_t expected_blob[] = {0, 1, 0, 2, 1};
  ASSERT_EQ(app.tiles.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Each record becomes one segment at the linked base address covering the whole 64-byte image,
    // with equal memory and file sizes, flags 7, and zero command and diagnostic addresses.
    ipu::package::TileImage expected{
        .physical_tile = i,
        .entry_point = 0x4c020,
        .command_address = 0,
        .diagnostic_address = 0,
        .segments = {{.address = 0x4c010, .memory_size = 64, .blob = expected_blob[i], .blob_offset = 0,
                      .file_size = 64, .flags = 7}},
    };
    EXPECT_EQ(app.tiles[i], expected) << i;
    // tile_image rebuilds the tile's memory from its segments, and the result must equal the
    // patched image.
    EXPECT_EQ(app.tile_image(i), testing_support::ipuimg_tile_image(layout, i)) << i;
  }
  // An IPUIMG carries no bindings, host exchange, entry points or configuration writes, so these
  // stay empty or default.
  EXPECT_TRUE(app.inputs.empty());
  EXPECT_TRUE(app.outputs.empty());
  EXPECT_TRUE(app.weights.empty());
  EXPECT_EQ(app.host_exchange, ipu::package::HostExchange{});
  EXPECT_TRUE(app.entry_points.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
}

TEST(ImportIpuimg, AppliesPatchesInOrderUpToTheImageEnd) {
  IpuimgLayout layout{.template_image = Bytes(16, 0x11)};
  layout.tiles.resize(1);
  layout.tiles[0].patches = {
      {.offset = 2, .data = {1, 2, 3, 4}},
      {.offset = 4, .data = {7, 7}},   // overwrites the end of the first
      {.offset = 9, .data = {}},       // an empty entry changes nothing
      {.offset = 13, .data = {5, 6, 8}},  // ends exactly at the image's end
  };
  Application app = Application::import_ipuimg(testing_support::build_ipuimg(layout).bytes);
  // Traced: the first patch writes 1, 2, 3, 4 into bytes 2 to 5, and the second then writes 7, 7
  // over bytes 4 and 5. The empty entry changes nothing, and the last fills bytes 13 to 15.
  // Patches apply in list order, and the later one wins.
  Bytes expected{0x11, 0x11, 1, 2, 7, 7, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 5, 6, 8};
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_EQ(app.blobs[0].bytes, expected);
}

TEST(ImportIpuimg, PatchListsMayLieAnywhereInTheFile) {
  // Tile 1's list lies inside the template: the record points into it.
  IpuimgLayout layout{.template_image = Bytes(32, 0)};
  layout.tiles.resize(2);
  layout.tiles[1].patches = {{.offset = 4, .data = {0xde, 0xad}}};
  // This first build only serialises tile 1's list, so its exact bytes and size can be copied.
  BuiltIpuimg built = testing_support::build_ipuimg(layout);
  std::uint64_t list = built.patch_lists[1];
  std::uint32_t size = built.u32(BuiltIpuimg::patch_size(1));
  Bytes list_bytes(built.bytes.begin() + static_cast<std::ptrdiff_t>(list),
                   built.bytes.begin() + static_cast<std::ptrdiff_t>(list + size));
  layout.template_image.assign(32, 0);
  // The copy at byte 16 stays clear of the patch at bytes 4 and 5, so the patched image still
  // holds the list unchanged.
  std::copy(list_bytes.begin(), list_bytes.end(), layout.template_image.begin() + 16);
  layout.tiles[1].patches.clear();
  BuiltIpuimg moved = testing_support::build_ipuimg(layout);
  // Points tile 1's record at the copy inside the template instead of a separate list.
  moved.set_u64(BuiltIpuimg::patch_offset(1), moved.template_offset + 16);
  moved.set_u32(BuiltIpuimg::patch_size(1), size);
  Bytes image = layout.template_image;
  image[4] = 0xde;
  image[5] = 0xad;
  // The rebuilt file's checksum for tile 1 was computed with no patches, so it is replaced by one
  // over the patched image.
  moved.set_u32(BuiltIpuimg::image_crc(1), testing_support::bitwise_crc32(image));
  Application app = Application::import_ipuimg(moved.bytes);
  EXPECT_EQ(app.tile_image(1), image);
}

TEST(ImportIpuimg, ChecksumsOfSparselyPatchedLargeImages) {
  // A 256 KiB image. The lists cover the first and last bytes, overlapping patches where the later
  // wins, and adjacent and nested patches. One patch equals the template bytes, and one list holds
  // an empty entry among unsorted offsets.
  constexpr std::uint32_t kSize = 256 * 1024;
  IpuimgLayout layout{.template_image = testing_support::random_bytes(kSize, 21)};
  auto data = [](std::size_t n, std::uint64_t seed) { return testing_support::random_bytes(n, seed); };
  std::vector<std::vector<testing_support::IpuimgPatch>> lists{
      {{.offset = 0, .data = data(1, 1)}},
      {{.offset = kSize - 3, .data = data(3, 2)}},
      {{.offset = 1000, .data = data(50, 3)}, {.offset = 1020, .data = data(100, 4)}},  // overlapping
      {{.offset = 5000, .data = data(10, 5)}, {.offset = 5010, .data = data(10, 6)}},   // touching
      {{.offset = 9000, .data = data(40, 7)}, {.offset = 9010, .data = data(5, 8)}},    // nested
      {{.offset = 70000, .data = Bytes(layout.template_image.begin() + 70000, layout.template_image.begin() + 70100)}},
      {{.offset = 123, .data = {}}, {.offset = 200000, .data = data(4096, 9)}, {.offset = 7, .data = data(9, 10)}},
  };
  // Enough scattered patches to make the whole-image CRC the cheaper way.
  std::vector<testing_support::IpuimgPatch> many;
  // 200 three-byte patches at 1300-byte steps. The last ends at byte 258703, inside the
  // 262144-byte image.
  for (std::uint32_t i = 0; i < 200; ++i) many.push_back({.offset = i * 1300, .data = data(3, 100 + i)});
  lists.push_back(many);
  for (const auto& list : lists) layout.tiles.push_back({.patches = list});

  BuiltIpuimg built = testing_support::build_ipuimg(layout);
  for (std::uint32_t t = 0; t < layout.tiles.size(); ++t) {
    // Pins the builder's checksums to the bitwise definition before the importer is judged against
    // them.
    ASSERT_EQ(built.u32(BuiltIpuimg::image_crc(t)), testing_support::bitwise_crc32(testing_support::ipuimg_tile_image(layout, t)));
  }
  Application app = Application::import_ipuimg(built.bytes);
  for (std::uint32_t t = 0; t < layout.tiles.size(); ++t) {
    EXPECT_EQ(app.tile_image(t), testing_support::ipuimg_tile_image(layout, t)) << t;
    for (std::uint32_t bit : {0u, 17u, 31u}) {
      BuiltIpuimg bad = built;
      // Flipping a low, middle or high bit of one tile's stored checksum must name that tile,
      // since every earlier tile still checks out.
      bad.set_u32(BuiltIpuimg::image_crc(t), bad.u32(BuiltIpuimg::image_crc(t)) ^ (1u << bit));
      EXPECT_EQ(import_error(bad.bytes), fmt::format("invalid package: legacy IPUIMG tile {} checksum", t)) << bit;
    }
  }
}

TEST(ImportIpuimg, EqualImagesShareOneBlob) {
  // No patches anywhere: every tile is the template.
  IpuimgLayout plain{.template_image = testing_support::random_bytes(100, 3)};
  // Six tiles and no patches anywhere, so every image equals the template.
  plain.tiles.resize(6);
  Application app = Application::import_ipuimg(testing_support::build_ipuimg(plain).bytes);
  EXPECT_EQ(app.blobs.size(), 1u);
  EXPECT_EQ(app.tiles.size(), 6u);

  // Different lists that make the same image, and a patch that rewrites template bytes.
  IpuimgLayout layout{.template_image = Bytes(8, 0)};
  layout.tiles.resize(4);
  // Tile 0 sets byte 1 to 5, and tile 1 writes 0 and 5 at bytes 0 and 1, giving the same eight
  // bytes. Tile 2 writes zeros over zeros, giving the template itself. Tile 3 repeats tile 0's
  // list.
  layout.tiles[0].patches = {{.offset = 1, .data = {5}}};
  layout.tiles[1].patches = {{.offset = 0, .data = {0, 5}}};
  layout.tiles[2].patches = {{.offset = 3, .data = {0, 0}}};
  layout.tiles[3].same_list_as = 0;
  Application shared = Application::import_ipuimg(testing_support::build_ipuimg(layout).bytes);
  ASSERT_EQ(shared.blobs.size(), 2u);
  // Sharing follows image bytes, not list identity. Tiles 0, 1 and 3 share blob 0, and tile 2's
  // all-zero image becomes blob 1, numbered in tile order.
  for (std::uint32_t i : {0u, 1u, 3u}) EXPECT_EQ(shared.tiles[i].segments[0].blob, 0u);
  EXPECT_EQ(shared.tiles[2].segments[0].blob, 1u);
  EXPECT_EQ(shared.blobs[1].bytes, Bytes(8, 0));
}

struct Case {
  // Each case corrupts a fresh five_tiles file, and message is the text expected after the
  // "invalid package: " prefix.
  std::string name;
  std::function<void(BuiltIpuimg&)> corrupt;
  std::string message;
};

// One case per check, in the order the importer makes them; some cases break two checks at once
// to pin which one wins.
std::vector<Case> check_cases() {
  using B = BuiltIpuimg;
  // truncate(n) gives an edit that cuts the file to its first n bytes.
  auto truncate = [](std::size_t size) { return [size](B& b) { b.bytes.resize(size); }; };
  // The unmodified file's length, so cases can place lists just short of or past its end.
  const std::uint64_t end = testing_support::build_ipuimg(five_tiles()).bytes.size();
  // The order the cases pin starts with the header: fewer than 40 bytes fails, as do a wrong
  // magic, a missing zero byte at offset 7 and a bad version. Version fails before tile count.
  // Dimensions come next, checked before truncation: tile count, image size, template tile below
  // the count, and a zero reserved word. Then the input must cover the template and records, and
  // the template checksum must hold. After that come each list's extent, each entry's head read,
  // its data inside its list, and its destination inside the image. Each tile's checksum follows,
  // then placement.
  return {
      {"39 bytes", truncate(39), "invalid legacy IPUIMG header"},
      {"empty", truncate(0), "invalid legacy IPUIMG header"},
      {"wrong magic", [](B& b) { b.bytes[6] = '2'; }, "invalid legacy IPUIMG header"},
      {"magic without its zero", [](B& b) { b.bytes[7] = ' '; }, "invalid legacy IPUIMG header"},
      {"version 2", [](B& b) { b.set_u32(B::kVersion, 2); }, "invalid legacy IPUIMG header"},
      {"version 0 and no tiles", [](B& b) { b.set_u32(B::kVersion, 0), b.set_u32(B::kTileCount, 0); },
       "invalid legacy IPUIMG header"},
      {"no tiles", [](B& b) { b.set_u32(B::kTileCount, 0); }, "invalid legacy IPUIMG dimensions"},
      {"empty image", [](B& b) { b.set_u32(B::kImageSize, 0); }, "invalid legacy IPUIMG dimensions"},
      {"template tile = count", [](B& b) { b.set_u32(B::kTemplateTile, 5); }, "invalid legacy IPUIMG dimensions"},
      {"reserved word", [](B& b) { b.set_u32(B::kReserved, 1); }, "invalid legacy IPUIMG dimensions"},
      {"dimensions before truncation",
       [](B& b) { b.set_u32(B::kReserved, 1), b.bytes.resize(50); }, "invalid legacy IPUIMG dimensions"},
      {"input ends inside the template", [](B& b) { b.bytes.resize(b.template_offset + 63); },
       "truncated legacy IPUIMG template"},
      {"input ends inside the records", [](B& b) { b.bytes.resize(60); }, "truncated legacy IPUIMG template"},
      {"huge tile count", [](B& b) { b.set_u32(B::kTileCount, 0xffffffffu); }, "truncated legacy IPUIMG template"},
      {"huge image size", [](B& b) { b.set_u32(B::kImageSize, 0xffffffffu); }, "truncated legacy IPUIMG template"},
      {"template checksum", [](B& b) { b.bytes[b.template_offset + 5] ^= 1; }, "legacy IPUIMG template checksum"},
      {"template checksum before every record",
       [](B& b) {
         // Breaking the template's first byte while every list size is huge shows the template
         // checksum is reported before any record is read.
         b.bytes[b.template_offset] ^= 1;
         // The loop covers all five tiles, so no record can be reached first.
         for (std::uint32_t i = 0; i < 5; ++i) b.set_u32(B::patch_size(i), 0xffffffffu);
       },
       "legacy IPUIMG template checksum"},
      {"list past the input", [end](B& b) { b.set_u64(B::patch_offset(2), end - 3), b.set_u32(B::patch_size(2), 4); },
       "legacy IPUIMG patch extent"},
      {"list offset past the input", [end](B& b) { b.set_u64(B::patch_offset(0), end + 1); },
       "legacy IPUIMG patch extent"},
      {"list end wraps", [](B& b) { b.set_u64(B::patch_offset(1), ~0ull - 1), b.set_u32(B::patch_size(1), 4); },
       "legacy IPUIMG patch extent"},
      {"entry head past the input",
       [end](B& b) { b.set_u64(B::patch_offset(3), end - 6), b.set_u32(B::patch_size(3), 6); },
       "truncated legacy IPUIMG"},
      {"entry data past its list", [](B& b) { b.set_u32(B::patch_size(3), 9); }, "legacy IPUIMG patch data"},
      {"entry head past its list", [](B& b) { b.set_u32(B::patch_size(3), 4); }, "legacy IPUIMG patch data"},
      {"entry size wraps the cursor",
       [](B& b) { b.set_u32(b.patch_lists[3] + 4, 0xffffffffu); }, "legacy IPUIMG patch data"},
      {"destination past the image", [](B& b) { b.set_u32(b.patch_lists[3], 63); }, "legacy IPUIMG patch range"},
      {"destination far past the image", [](B& b) { b.set_u32(b.patch_lists[3], 0xffffffffu); },
       "legacy IPUIMG patch range"},
      {"tile 3 checksum", [](B& b) { b.set_u32(B::image_crc(3), b.u32(B::image_crc(3)) ^ 0x80); },
       "legacy IPUIMG tile 3 checksum"},
      {"unpatched tile checksum", [](B& b) { b.set_u32(B::image_crc(2), 0); }, "legacy IPUIMG tile 2 checksum"},
      {"shared list, wrong second checksum", [](B& b) { b.set_u32(B::image_crc(4), 1); },
       "legacy IPUIMG tile 4 checksum"},
      {"base below tile memory", [](B& b) { b.set_u32(B::kLinkedBase, 0x4bfff); },
       "invalid segment on tile 0"},
      {"end past tile memory", [](B& b) { b.set_u32(B::kLinkedBase, 0xe8000 - 63); }, "invalid segment on tile 0"},
      {"end past 32 bits", [](B& b) { b.set_u32(B::kLinkedBase, 0xffffffe0u); }, "segment address overflow"},
      {"format checks before placement",
       [](B& b) { b.set_u32(B::kLinkedBase, 0), b.set_u32(B::image_crc(4), 1); }, "legacy IPUIMG tile 4 checksum"},
  };
}

TEST(ImportIpuimg, ChecksInOrder) {
  for (const Case& c : check_cases()) {
    // Each case starts from a fresh build, so corruptions never combine across cases.
    BuiltIpuimg built = testing_support::build_ipuimg(five_tiles());
    c.corrupt(built);
    EXPECT_EQ(import_error(built.bytes), "invalid package: " + c.message) << c.name;
  }
}

TEST(ImportIpuimg, ImageEndingExactlyAtTheEndOfTileMemoryPasses) {
  IpuimgLayout layout = five_tiles();
  // 0xe8000 = 0x4c000 + 0x9c000, the end of tile memory. A 64-byte image starting 64 below it ends
  // exactly there and is accepted, while check_cases shows one ending a byte later fails.
  layout.linked_base_address = 0xe8000 - 64;
  EXPECT_EQ(Application::import_ipuimg(testing_support::build_ipuimg(layout).bytes).tiles.size(), 5u);
}

TEST(ImportIpuimg, LogsTheImport) {
  std::vector<std::string> records;
  ipu::platform::log::Config config;
  // With colour off the record is plain text, so its tail can be matched.
  config.colour = false;
  config.writer = [&](std::string_view r) { records.emplace_back(r); };
  ipu::platform::log::install(std::move(config));
  Application::import_ipuimg(testing_support::build_ipuimg(five_tiles()).bytes);
  // Only the successful import leaves a record, so a failed import logs nothing.
  EXPECT_THROW(Application::import_ipuimg(Bytes(39, 0)), PackageError);
  // Restores the default configuration so later tests do not write into records.
  ipu::platform::log::install(ipu::platform::log::Config{});
  ASSERT_EQ(records.size(), 1u);
  // The record reports 5 tiles and 3 blobs, the same counts BuildsOneTileAndSegmentPerRecord
  // checks.
  EXPECT_TRUE(records[0].ends_with(" INFO imported legacy IPUIMG tile_count=5 blobs=3\n")) << records[0];
}

TEST(ImportIpuimg, EveryTruncationAndByteFlipFailsCleanly) {
  const Bytes good = testing_support::build_ipuimg(five_tiles()).bytes;
  // Strips the "invalid package: " prefix and accepts only the importer's own message families.
  auto known = [&](const std::string& message) {
    const std::string inner = message.substr(std::string("invalid package: ").size());
    return inner.starts_with("invalid legacy IPUIMG") || inner.starts_with("truncated legacy IPUIMG") ||
           inner.starts_with("legacy IPUIMG") || inner == "segment address overflow" ||
           inner.starts_with("invalid segment on tile");
  };
  // Every strict prefix of a valid file must fail with a known message.
  for (std::size_t size = 0; size < good.size(); ++size) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    std::string message = import_error(cut);
    EXPECT_TRUE(known(message)) << size << ": " << message;
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Three masks per byte: lowest bit, highest bit, and all bits.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes bad = good;
      bad[at] ^= flip;
      std::string message = import_error(bad);
      // A flip in the patch data may still be caught only by the tile's checksum; a flip in the
      // entry point or a template tile that stays in range changes nothing checked.
      EXPECT_TRUE(message == "no error" || known(message)) << at << ": " << message;
    }
  }
}

TEST(ImportIpuimg, MisplacedImageIsRefusedWithoutAnImagePerTile) {
#ifndef HEAP_PEAK_MEASURED
  GTEST_SKIP() << "needs the sanitizer allocator's hooks";
#else
  constexpr std::size_t kImage = 64 * 1024;
  // Building all 96 distinct 64 KiB images before the placement check would take about 6 MiB.
  constexpr std::uint32_t kTiles = 96;
  IpuimgLayout layout{.template_image = testing_support::random_bytes(kImage, 11)};
  // Base plus 64 KiB lands four bytes past 0x4c000 + 0x9c000, the end of tile memory.
  layout.linked_base_address = 0x4c000 + 0x9c000 - kImage + 4;  // ends 4 bytes past tile memory
  layout.tiles.resize(kTiles);
  for (std::uint32_t i = 0; i < kTiles; ++i) {
    // Each tile writes its own index at a different place, so no two images are equal and none can
    // share a blob.
    layout.tiles[i].patches = {{.offset = 4 * i, .data = {static_cast<std::uint8_t>(i), 1, 2, 3}}};
  }
  const Bytes image = testing_support::build_ipuimg(layout).bytes;

  std::string message;
  std::size_t peak = testing_support::heap_peak([&] { message = import_error(image); });
  EXPECT_EQ(message, "invalid package: invalid segment on tile 0");
  // Staying under four images' worth of heap shows the placement is refused before an image is
  // kept per tile.
  EXPECT_LT(peak, 4 * kImage) << "peak heap bytes during the import";

  // The same image, placed well, keeps every distinct image.
  BuiltIpuimg fixed = testing_support::build_ipuimg(layout);
  // Only the base changes, and the import then succeeds without new checksums, so the checked
  // checksums do not cover the base.
  fixed.set_u32(BuiltIpuimg::kLinkedBase, 0x4c000);
  EXPECT_EQ(Application::import_ipuimg(fixed.bytes).blobs.size(), kTiles);
#endif
}

}  // namespace
