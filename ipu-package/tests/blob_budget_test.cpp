#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <capnp/any.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "ipu-package/application.hpp"
#include "ipu-platform/sha256.hpp"
#include "support.hpp"
#include "testing/heap_peak.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/package_fixtures.hpp"

namespace {

using namespace ipu::package;
using namespace package_test;

constexpr std::uint64_t kBlock = 128 * 1024;
constexpr const char* kExceeded = "invalid package: blob content exceeds the tile memory of the package";

using testing_support::zeros_frame;

struct StoredBlob {
  Bytes data;
  bool zstd;
  std::uint64_t uncompressed_size;
  Bytes sha256;
};

StoredBlob raw_blob(const Bytes& content) {
  auto digest = ipu::platform::sha256(content);
  return {content, false, content.size(), Bytes(digest.begin(), digest.end())};
}

StoredBlob zstd_blob(const Bytes& content) {
  auto digest = ipu::platform::sha256(content);
  return {zstd_frame(content), true, content.size(), Bytes(digest.begin(), digest.end())};
}

// A one-tile package whose blob list is replaced by `blobs`, past the writer.
Bytes one_tile_package_with(const std::vector<StoredBlob>& blobs) {
  static const Bytes base = write_package(testing_support::single_tile_application({1, 2, 3}));
  return edit_package(base, [&](wire::Application::Builder root) {
    auto list = root.initBlobs(static_cast<capnp::uint>(blobs.size()));
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      auto out = list[static_cast<capnp::uint>(i)];
      out.setCodec(blobs[i].zstd ? wire::BlobCodec::ZSTD : wire::BlobCodec::RAW);
      out.setData(kj::arrayPtr(blobs[i].data.data(), blobs[i].data.size()));
      out.setUncompressedSize(blobs[i].uncompressed_size);
      out.setSha256(kj::arrayPtr(blobs[i].sha256.data(), blobs[i].sha256.size()));
    }
  });
}

StoredBlob zeros_bomb(bool declare, bool right_digest) {
  constexpr std::uint64_t kBlocks = (std::uint64_t{4} << 30) / kBlock;
  Bytes digest = testing_support::zeros_4gib_digest();
  if (!right_digest) digest[0] ^= 1;
  return {zeros_frame(kBlocks, declare), true, kBlocks * kBlock, digest};
}

// The error of reading `bytes`, which may hold fewer than `most` heap bytes at once where the
// heap is measured.
std::string refusal_within(const Bytes& bytes, std::size_t most) {
  std::string message;
#ifdef HEAP_PEAK_MEASURED
  std::size_t peak =
      testing_support::heap_peak([&] { message = expect_package_error([&] { read_package(bytes); }).message(); });
  EXPECT_LT(peak, most) << "peak heap bytes";
#else
  (void)most;
  message = expect_package_error([&] { read_package(bytes); }).message();
#endif
  return message;
}

struct RefusedCase {
  const char* name;
  std::function<std::vector<StoredBlob>()> blobs;
};

const RefusedCase kRefused[] = {
    {"zeros bomb, right digest", [] { return std::vector{zeros_bomb(true, true)}; }},
    {"zeros bomb, wrong digest", [] { return std::vector{zeros_bomb(true, false)}; }},
    {"zeros bomb of undeclared size", [] { return std::vector{zeros_bomb(false, true)}; }},
    {"one byte over, raw", [] { return std::vector{raw_blob(testing_support::random_bytes(kTileMemorySize + 1, 3))}; }},
    {"one byte over, zstd", [] { return std::vector{zstd_blob(Bytes(kTileMemorySize + 1, 0))}; }},
    {"one byte over in undeclared frames",
     [] {
       StoredBlob blob = raw_blob(Bytes(kTileMemorySize + 1, 0));
       blob.zstd = true;
       blob.data = zeros_frame(kTileMemorySize / kBlock, false);
       Bytes last = zstd_frame(Bytes(kTileMemorySize % kBlock + 1, 0));
       blob.data.insert(blob.data.end(), last.begin(), last.end());
       return std::vector{blob};
     }},
    {"two blobs over together",
     [] {
       return std::vector{zstd_blob(Bytes(kTileMemorySize / 2, 0)), raw_blob(testing_support::random_bytes(kTileMemorySize / 2 + 1, 4))};
     }},
};

// Each is refused while the heap holds little more than the message and the budget of one tile.
TEST(BlobBudget, ContentBeyondTheTileMemoryIsRefused) {
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = one_tile_package_with(c.blobs());
    EXPECT_EQ(refusal_within(bytes, bytes.size() + kTileMemorySize + (512 << 10)), kExceeded);
  }
}

// Content the stored size does not hold is a decoder error before it is a budget one.
TEST(BlobBudget, StoredSizeIsCheckedFirst) {
  StoredBlob bomb = zeros_bomb(true, true);
  bomb.uncompressed_size = kTileMemorySize;
  EXPECT_EQ(expect_package_error([&] { read_package(one_tile_package_with({bomb})); }).message(),
            "I/O error: Destination buffer is too small");
}

// Two tiles sharing one blob that fills both tile memories: the writer's package reads back, its
// blob decoded into one buffer of the content's size.
TEST(BlobBudget, PackageAtTheBoundReads) {
  Application app;
  app.blobs.push_back(Blob{ipu::platform::sha256(Bytes(2 * kTileMemorySize, 0)), Bytes(2 * kTileMemorySize, 0)});
  for (std::uint32_t tile = 0; tile < 2; ++tile) {
    app.tiles.push_back(TileImage{.physical_tile = tile,
                                  .entry_point = kTileMemoryBase,
                                  .segments = {Segment{.address = kTileMemoryBase,
                                                       .memory_size = kTileMemorySize,
                                                       .blob = 0,
                                                       .blob_offset = tile * kTileMemorySize,
                                                       .file_size = kTileMemorySize,
                                                       .flags = 7}}});
  }
  const Bytes bytes = write_package(app);
  Application read;
#ifdef HEAP_PEAK_MEASURED
  std::size_t peak = testing_support::heap_peak([&] { read = read_package(bytes); });
  EXPECT_LT(peak, 2 * kTileMemorySize + bytes.size() + (512 << 10)) << "peak heap bytes";
#else
  read = read_package(bytes);
#endif
  EXPECT_EQ(read, app);

  // One tile full of random bytes, stored raw.
  Application raw = testing_support::single_tile_application(testing_support::random_bytes(kTileMemorySize, 5));
  EXPECT_EQ(read_package(write_package(raw)), raw);
}

// A frame that does not declare its size decodes within the room it may need.
TEST(BlobBudget, UndeclaredFrameWithinTheBudgetReads) {
  const Application app = testing_support::single_tile_application(Bytes(3 * kBlock, 0));
  const Bytes frame = zeros_frame(3, false);
  const Bytes bytes = edit_package(write_package(app), [&](wire::Application::Builder root) {
    root.getBlobs()[0].setData(kj::arrayPtr(frame.data(), frame.size()));
  });
  EXPECT_EQ(read_package(bytes), app);
}

// A tile list that cannot be read counts the most tiles a package fills: content beyond one
// tile's memory leaves the tile list to report its own fault after the blobs, while content beyond
// every tile's memory is refused at the blobs, from the frame's header.
TEST(BlobBudget, UnreadableTilesCountTheMostTiles) {
  const Bytes beyond_one = one_tile_package_with({zstd_blob(Bytes(kTileMemorySize + 1, 0))});
  EXPECT_EQ(expect_package_error([&] { read_package(beyond_one); }).message(), kExceeded);
  const PackageError tiles = expect_package_error([&] { read_package(edit_package(beyond_one, unreadable_tiles)); });
  EXPECT_EQ(tiles.kind(), PackageError::Kind::Capnp) << tiles.message();

  const Bytes bomb = one_tile_package_with({zeros_bomb(true, true)});
  EXPECT_EQ(refusal_within(edit_package(bomb, unreadable_tiles), bomb.size() + (1 << 20)), kExceeded);
}

// The writer refuses what the reader would, so every package it writes reads.
TEST(BlobBudget, WriterRefusesContentBeyondTheTileMemory) {
  Application app = testing_support::single_tile_application(testing_support::random_bytes(kTileMemorySize, 6));
  app.add_blob({1});
  EXPECT_EQ(expect_package_error([&] { write_package(app); }).message(), kExceeded);
}

// Tile records without segments hold no content, so they lift no budget: 7,000 of them cost no
// byte of the file, and the 4 GiB of zeros beside them are refused from the frame's header.
TEST(BlobBudget, OnlyTilesWithSegmentsCount) {
  const Bytes bomb = testing_support::empty_tiles_zeros_bomb(7000);
  EXPECT_LT(bomb.size(), 140u << 10);
  EXPECT_EQ(refusal_within(bomb, bomb.size() + (1 << 20)), kExceeded);

  // Two records of one physical tile hold one tile's memory.
  const Bytes content(kTileMemorySize + 1, 0);
  const auto digest = ipu::platform::sha256(content);
  const Bytes frame = zstd_frame(content);
  const Bytes one = write_package(testing_support::single_tile_application({1}));
  const Bytes bytes = edit_package(one, [&](wire::Application::Builder root) {
    auto blob = root.initBlobs(1)[0];
    blob.setCodec(wire::BlobCodec::ZSTD);
    blob.setUncompressedSize(content.size());
    blob.setData(kj::arrayPtr(frame.data(), frame.size()));
    blob.setSha256(kj::arrayPtr(digest.data(), digest.size()));
    auto tiles = root.initTiles(2);
    for (capnp::uint i = 0; i < 2; ++i) {
      tiles[i].setPhysicalTile(9);
      auto segment = tiles[i].initSegments(1)[0];
      segment.setAddress(kTileMemoryBase);
      segment.setMemorySize(1);
      segment.setFileSize(1);
    }
  });
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).message(), kExceeded);
}

// No package fills more than the 1472 tiles of the device, so tiles with segments beyond them add
// no room: zeros just past 1472 tiles' memory are refused from the frame's header with 1473.
TEST(BlobBudget, TilesBeyondTheDeviceAddNoRoom) {
  constexpr std::uint32_t kDeviceTiles = 1472;
  static_assert(kDeviceTiles * kTileMemorySize % kBlock == 0);
  constexpr std::uint64_t kBlocks = kDeviceTiles * kTileMemorySize / kBlock + 1;
  static_assert(kBlocks * kBlock < (kDeviceTiles + 1) * kTileMemorySize);
  const Bytes frame = zeros_frame(kBlocks, true);
  const Bytes digest(32, 0);
  const Bytes one = write_package(testing_support::single_tile_application({1}));
  const Bytes bytes = edit_package(one, [&](wire::Application::Builder root) {
    auto blob = root.initBlobs(1)[0];
    blob.setCodec(wire::BlobCodec::ZSTD);
    blob.setUncompressedSize(kBlocks * kBlock);
    blob.setData(kj::arrayPtr(frame.data(), frame.size()));
    blob.setSha256(kj::arrayPtr(digest.data(), digest.size()));
    auto tiles = root.initTiles(kDeviceTiles + 1);
    for (capnp::uint i = 0; i < kDeviceTiles + 1; ++i) {
      tiles[i].setPhysicalTile(i);
      auto segment = tiles[i].initSegments(1)[0];
      segment.setAddress(kTileMemoryBase);
      segment.setMemorySize(1);
      segment.setFileSize(1);
    }
  });
  EXPECT_EQ(refusal_within(bytes, bytes.size() + (1 << 20)), kExceeded);
}

// The writer counts tiles as the reader does: a tile without segments adds no room.
TEST(BlobBudget, WriterCountsOnlyTilesWithSegments) {
  Application app = testing_support::single_tile_application(testing_support::random_bytes(kTileMemorySize, 7));
  app.tiles.push_back(TileImage{.physical_tile = 1, .entry_point = kTileMemoryBase, .segments = {}});
  app.add_blob({1});
  EXPECT_EQ(expect_package_error([&] { write_package(app); }).message(), kExceeded);
}

constexpr const char* kTooManyRecords = "Cap'n Proto error: message lists more records than its words can hold";

// 8.3 million records that take no room fit the traversal limit in a message of 1.6 KB; each
// list is refused before its records are expanded.
TEST(RecordBudget, RecordsWithoutRoomAreRefusedBeforeExpansion) {
  for (const char* list : {"tiles", "inputs", "outputs", "weights", "entryPoints", "blobs", "deviceConfigWrites"}) {
    SCOPED_TRACE(list);
    const Bytes bytes = testing_support::zero_size_records(list, 8'300'000);
    EXPECT_LT(bytes.size(), 2048u);
    EXPECT_EQ(refusal_within(bytes, bytes.size() + (256 << 10)), kTooManyRecords);
  }
}

// Makes `field` of `record` a list of `count` records that take no room.
template <typename Builder>
void zero_size_list(Builder record, const char* field, std::uint32_t count) {
  using Struct = capnp::FromBuilder<Builder>;
  KJ_IF_MAYBE (found, capnp::Schema::from<Struct>().findFieldByName(field)) {
    capnp::AnyStruct::Builder any(kj::mv(record));
    any.getPointerSection()[found->getProto().getSlot().getOffset()].initAsListOfAnyStruct(0, 0, count);
  } else {
    FAIL() << "no field " << field;
  }
}

// Lists inside records are charged as the top-level ones are.
TEST(RecordBudget, NestedRecordsWithoutRoomAreRefused) {
  constexpr std::uint32_t kCount = 8'300'000;
  const std::pair<const char*, std::function<void(wire::Application::Builder)>> cases[] = {
      {"segments", [](auto root) { zero_size_list(root.getTiles()[0], "segments", kCount); }},
      {"slices", [](auto root) { zero_size_list(root.initOutputs(1)[0], "slices", kCount); }},
      {"pages", [](auto root) { zero_size_list(root.getHostExchange(), "pages", kCount); }},
      {"calls", [](auto root) { zero_size_list(root.getHostExchange(), "calls", kCount); }},
      {"call inputs", [](auto root) { zero_size_list(root.getHostExchange().initCalls(1)[0], "inputs", kCount); }},
      {"call outputs", [](auto root) { zero_size_list(root.getHostExchange().initCalls(1)[0], "outputs", kCount); }},
  };
  const Bytes base = testing_support::package_bytes(testing_support::single_tile_application({1, 2, 3}));
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    const Bytes bytes = edit_package(base, edit);
    EXPECT_LT(bytes.size(), 2048u);
    EXPECT_EQ(refusal_within(bytes, bytes.size() + (256 << 10)), kTooManyRecords);
  }
}

// Up to the message's words such records are read as records with default fields, which the
// later checks judge: three writes to offset 0 break a package rule.
TEST(RecordBudget, FewRecordsWithoutRoomPassTheCount) {
  const Bytes bytes = testing_support::zero_size_records("deviceConfigWrites", 3);
  capnp::FlatArrayMessageReader check(
      kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), bytes.size() / 8));
  ASSERT_EQ(check.getRoot<wire::Application>().getDeviceConfigWrites().size(), 3u);
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).message(),
            "invalid package: unaligned or duplicate device configuration write");
}

}  // namespace
