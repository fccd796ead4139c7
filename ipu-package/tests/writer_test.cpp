/*
 * Tests the package writer by writing Applications into memory files, then reading them back
 * through Application::read or inspecting the stored message through the generated reader in
 * Stored. The tests cover round trips, the choice between raw and zstd blob forms, header fields,
 * refusals that must leave the file empty (rule violations, bad UTF-8, oversize messages), write
 * failures, log records and the hex form of digests. Refusal tests keep a dup of the descriptor
 * because write takes the File by value, so the copy is the only way left to see what reached the
 * file.
 */
#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "ipu-package/application.hpp"
#include "ipu-platform/log.hpp"
#include "support.hpp"
#include "testing/package_fixtures.hpp"

namespace {

using namespace ipu::package;
using namespace package_test;
using testing_support::random_bytes;
using testing_support::single_tile_application;
using testing_support::small_application;

// Views a written package through the generated reader, for checks of what is stored.
class Stored {
 public:
  // The buffer is rounded up to whole words, so a 13-byte input gets 2 words. The tail is zeroed
  // before the copy so that the padding bytes are defined.
  explicit Stored(const Bytes& bytes) : words_(kj::heapArray<capnp::word>((bytes.size() + 7) / 8)) {
    std::memset(words_.begin(), 0, words_.size() * sizeof(capnp::word));
    std::memcpy(words_.begin(), bytes.data(), bytes.size());
    // The reader is built only after words_ holds the bytes, which is why it sits in an optional.
    reader_.emplace(words_);
  }
  wire::Application::Reader root() { return reader_->getRoot<wire::Application>(); }

 private:
  // Declared before reader_, so it is destroyed after the reader that views it.
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// Equality here is Application's operator==, so every field must survive the write and the read.
TEST(RoundTrip, SmallApplicationReadsBackEqual) {
  Application app = small_application();
  Bytes bytes = write_package(app);
  EXPECT_EQ(read_package(bytes), app);
  // Writing is deterministic.
  EXPECT_EQ(write_package(app), bytes);
}

TEST(RoundTrip, CompressibleIncompressibleEmptyAndSharedBlobs) {
  // Sizes 0 and 1 are the edge cases; 4096 and 100000 span several compression blocks. Each size
  // is tried with repeated bytes, random bytes and tile-like bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    Application compressible = single_tile_application(std::vector<std::uint8_t>(size, 0x11));
    EXPECT_EQ(read_package(write_package(compressible)), compressible);
    Application incompressible = single_tile_application(random_bytes(size, size));
    EXPECT_EQ(read_package(write_package(incompressible)), incompressible);
    Application tile_like = single_tile_application(testing_support::tile_like_bytes(size, 3));
    EXPECT_EQ(read_package(write_package(tile_like)), tile_like);
  }
  Application many = testing_support::many_tile_application(40, 2048, 9);
  EXPECT_EQ(read_package(write_package(many)), many);
}

// Each blob is stored in whichever form is shorter, and the stored sha256 is the digest the
// Application already holds.
TEST(Writer, ChoosesTheStrictlySmallerForm) {
  Application app = small_application();  // blobs: 4096 zeros, 300 random bytes, empty
  Stored stored(write_package(app));
  auto blobs = stored.root().getBlobs();
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0].getCodec(), wire::BlobCodec::ZSTD);
  EXPECT_EQ(blobs[0].getUncompressedSize(), 4096u);
  EXPECT_LT(blobs[0].getData().size(), 100u);
  // 300 random bytes do not shrink, so they are stored as given, byte for byte.
  EXPECT_EQ(blobs[1].getCodec(), wire::BlobCodec::RAW);
  EXPECT_EQ(blobs[1].getUncompressedSize(), 300u);
  EXPECT_TRUE(std::equal(app.blobs[1].bytes.begin(), app.blobs[1].bytes.end(), blobs[1].getData().begin()));
  EXPECT_EQ(blobs[2].getCodec(), wire::BlobCodec::RAW);
  EXPECT_EQ(blobs[2].getData().size(), 0u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::equal(app.blobs[i].digest.begin(), app.blobs[i].digest.end(), blobs[i].getSha256().begin()));
  }
}

// A tie must not switch to zstd: ZSTD is chosen only when the frame is strictly shorter than the
// content.
TEST(Writer, EqualLengthStaysRaw) {
  // Search for content whose level-3 frame is exactly as long as the content itself.
  std::vector<std::uint8_t> found;
  // The search tries up to 63 × 63 mixes of zero padding and random tail, and stops at the first
  // exact tie.
  for (std::size_t zeros = 0; zeros < 64 && found.empty(); ++zeros) {
    for (std::size_t noise = 1; noise < 64 && found.empty(); ++noise) {
      std::vector<std::uint8_t> bytes(zeros, 0);
      auto tail = random_bytes(noise, noise);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
      if (ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3) == bytes.size()) found = bytes;
    }
  }
  // Without a tie the test would prove nothing, so it fails rather than passing vacuously.
  ASSERT_FALSE(found.empty());
  Application app = single_tile_application(found);
  Stored stored(write_package(app));
  EXPECT_EQ(stored.root().getBlobs()[0].getCodec(), wire::BlobCodec::RAW);
}

TEST(Writer, StoresHeaderDigestAndEmptyHostExchange) {
  Application app = single_tile_application({1, 2, 3});
  Stored stored(write_package(app));
  auto root = stored.root();
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(std::string(root.getTarget().cStr()), "ipu21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4c000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9c000u);
  EXPECT_EQ(std::string(root.getCompilerVersion().cStr()), "0.1.0");
  Digest digest = app.build_digest();
  ASSERT_EQ(root.getBuildDigest().size(), 32u);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), root.getBuildDigest().begin()));
  // Every list and the host exchange are present even when empty.
  EXPECT_TRUE(root.hasHostExchange());
  EXPECT_TRUE(root.getHostExchange().hasPages() && root.getHostExchange().hasAttachOrder() &&
              root.getHostExchange().hasCalls());
  EXPECT_TRUE(root.hasInputs() && root.hasOutputs() && root.hasWeights() && root.hasEntryPoints() &&
              root.hasDeviceConfigWrites());
  EXPECT_EQ(root.getHostExchange().getStartupMark(), 0u);
}

// Giving two tiles the same physical tile breaks a package rule. The file staying empty shows that
// validation runs before any byte is written.
TEST(Writer, RuleViolationWritesNothing) {
  Application app = small_application();
  app.tiles[1].physical_tile = 5;
  File file = memory_file();
  int copy = dup(file.fd());
  PackageError error = expect_package_error([&] { app.write(std::move(file)); });
  EXPECT_EQ(error.message(), "invalid package: duplicate physical tile 5");
  EXPECT_TRUE(file_bytes(copy).empty());
  close(copy);
}

// Texts the reader would refuse are refused before anything is written.
TEST(Writer, TextsMustBeUtf8) {
  // Each edit puts one bad text in a different field; every case starts from a fresh application.
  const std::vector<std::function<void(Application&)>> edits = {
      [](Application& a) { a.compiler_version = "0.1\xff"; },
      [](Application& a) { a.inputs[0].name = "\xc0\x80"; },
      [](Application& a) { a.outputs[0].dtype = "f\xed\xa0\x80"; },
      [](Application& a) { a.host_exchange.calls[1].name = "\xf4\x90\x80\x80"; },
      [](Application& a) { a.entry_points[0].name = "main\xe2\x82"; },
  };
  for (const auto& edit : edits) {
    Application app = small_application();
    edit(app);
    File file = memory_file();
    int copy = dup(file.fd());
    PackageError error = expect_package_error([&] { app.write(std::move(file)); });
    EXPECT_EQ(error.kind(), PackageError::Kind::Utf8) << error.message();
    EXPECT_TRUE(file_bytes(copy).empty());
    close(copy);
  }
  // NUL bytes are valid UTF-8 and survive the trip.
  Application app = small_application();
  // The length is given explicitly; otherwise std::string would stop at the NUL and keep only "a".
  app.entry_points[0].name = std::string("a\0b", 3);
  EXPECT_EQ(read_package(write_package(app)), app);
}

// With the write end closed, the read end remains, and writing to it fails. The failure surfaces
// as a Capnp-kind PackageError that keeps the underlying cause.
TEST(Writer, WriteFailureIsACapnpError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  // The read end of a pipe cannot be written.
  PackageError error = expect_package_error([&] { small_application().write(File(fds[0])); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
  EXPECT_NE(error.cause(), nullptr);
}

// Adds tiles that hold the first eight bytes of blob 0, so that each lifts the blob budget: blob
// content may fill the tile memory of `tiles` tiles.
Application with_tiles(Application app, std::uint32_t tiles) {
  // Tiles 1 to tiles-1 copy tile 0 with a new physical tile and an 8-byte first segment, so an app
  // that starts with one tile ends with `tiles` tiles.
  for (std::uint32_t t = 1; t < tiles; ++t) {
    TileImage tile = app.tiles[0];
    tile.physical_tile = t;
    tile.segments[0].memory_size = 8;
    tile.segments[0].file_size = 8;
    app.tiles.push_back(tile);
  }
  return app;
}

// The largest package the reader accepts is written and read; one word more is refused before
// anything reaches the file. The reader charges the root pointer on top of the message words.
TEST(Writer, MessageSizeLimit) {
  constexpr std::uint32_t kTiles = 128;  // room for the 64 MiB of the message limit
  Bytes small = write_package(with_tiles(single_tile_application(random_bytes(8, 1)), kTiles));
  // Byte 0 holds the segment count minus one, so 0 means one segment, and the message is the file
  // minus its 8-byte segment table.
  ASSERT_EQ(small[0], 0u);  // one segment
  // This counts every message word except the 8-byte blob. For example, a 1000-byte file gives
  // (992 / 8) − 1 = 123 words.
  std::uint64_t overhead_words = (small.size() - 8) / 8 - 1;
  // The limit minus the root pointer's word minus the overhead, in bytes; the result is always a
  // multiple of 8, so the blob fills whole words.
  std::size_t fitting = static_cast<std::size_t>((kTraversalLimitWords - 1 - overhead_words) * 8);

  Application at_limit = with_tiles(single_tile_application(random_bytes(fitting, 2)), kTiles);
  // Tile 0 is cut back to 8 bytes so the message has the same shape as `small`, and only the blob
  // length differs.
  at_limit.tiles[0].segments[0].memory_size = 8;
  at_limit.tiles[0].segments[0].file_size = 8;
  Bytes bytes = write_package(at_limit);
  // This equality holds only if the random blob is stored at its own length.
  EXPECT_EQ(bytes.size(), 8 + (kTraversalLimitWords - 1) * 8);
  EXPECT_EQ(read_package(bytes).blobs[0].bytes.size(), fitting);

  Application over = at_limit;
  // One byte more needs one more word, which passes the limit, and the write is refused before the
  // file is touched.
  over.blobs[0].bytes.resize(fitting + 1);
  // The digest is recomputed so that the only rule broken is the size limit.
  over.blobs[0].digest = ipu::platform::sha256(over.blobs[0].bytes);
  File file = memory_file();
  int copy = dup(file.fd());
  PackageError error = expect_package_error([&] { over.write(std::move(file)); });
  EXPECT_EQ(error.message(), "invalid package: package message exceeds the reader limit of 8388608 words");
  EXPECT_TRUE(file_bytes(copy).empty());
  close(copy);
}

TEST(Writer, HugeCompressibleBlobFitsAndHugeRandomBlobDoesNot) {
  // 96 MiB is more than the message limit holds raw. The zeros fit only because they compress,
  // with 160 tiles lifting the blob budget above their size.
  Application zeros = with_tiles(single_tile_application(std::vector<std::uint8_t>(96 << 20, 0)), 160);
  zeros.tiles[0].segments[0].memory_size = 16;
  zeros.tiles[0].segments[0].file_size = 16;
  EXPECT_EQ(read_package(write_package(zeros)), zeros);

  Application noise = zeros;
  noise.blobs[0].bytes = random_bytes(96 << 20, 5);
  noise.blobs[0].digest = ipu::platform::sha256(noise.blobs[0].bytes);
  // Random content does not compress, so the same size is refused as Invalid.
  EXPECT_EQ(expect_package_error([&] { write_package(noise); }).kind(), PackageError::Kind::Invalid);
}

// Captures JSON log records of target ipu_package at DEBUG and above.
class LogCapture {
 public:
  LogCapture() {
    ipu::platform::log::Config config;
    config.json = true;
    // The filter admits trace records, which the tile_image check below needs.
    config.filter = *ipu::platform::log::Filter::parse("ipu_package=trace");
    // The writer captures `this`, so the destructor must replace it before `records` goes away.
    config.writer = [this](std::string_view record) { records.push_back(nlohmann::json::parse(record)); };
    ipu::platform::log::install(std::move(config));
  }
  // Reinstalling the default config keeps later tests from logging into a destroyed capture.
  ~LogCapture() { ipu::platform::log::install(ipu::platform::log::Config{}); }
  std::vector<nlohmann::json> records;
};

TEST(Writer, LogsStartBlobsAndDigest) {
  Application app = small_application();
  Bytes bytes;
  LogCapture capture;
  bytes = write_package(app);
  // One INFO start record, one DEBUG record per blob (three here) and one record carrying the
  // digest make five.
  ASSERT_EQ(capture.records.size(), 5u);
  auto fields = [&](std::size_t i) { return capture.records[i]["fields"]; };
  EXPECT_EQ(fields(0)["message"], "writing application package");
  EXPECT_EQ(capture.records[0]["level"], "INFO");
  EXPECT_EQ(fields(0)["tiles"], 2);
  EXPECT_EQ(fields(0)["blobs"], 3);
  EXPECT_EQ(fields(1)["message"], "encoded package blob");
  EXPECT_EQ(capture.records[1]["level"], "DEBUG");
  EXPECT_EQ(fields(1)["blob"], 0);
  EXPECT_EQ(fields(1)["raw_bytes"], 4096);
  EXPECT_LT(fields(1)["compressed_bytes"].get<int>(), 100);
  EXPECT_EQ(fields(3)["blob"], 2);
  EXPECT_EQ(fields(3)["raw_bytes"], 0);
  // Blob 1 holds 300 random bytes; its frame is longer than the content, which is why it is stored
  // raw.
  EXPECT_GT(fields(2)["compressed_bytes"].get<int>(), 300);
  EXPECT_EQ(fields(4)["message"], "application package written");
  EXPECT_EQ(fields(4)["digest"], hex_digest(app.build_digest()));

  capture.records.clear();
  Application back = read_package(bytes);
  // Reading logs only a start record and an end record.
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_EQ(fields(0)["message"], "reading application package");
  EXPECT_EQ(fields(1)["message"], "application package read");
  EXPECT_EQ(fields(1)["tiles"], 2);
  EXPECT_EQ(fields(1)["blobs"], 3);
  EXPECT_EQ(fields(1)["compiler"], "0.1.0-test");

  capture.records.clear();
  // Rebuilding a tile image logs one TRACE record.
  back.tile_image(5);
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0]["level"], "TRACE");
  EXPECT_EQ(fields(0)["message"], "reconstructing tile image");
  EXPECT_EQ(fields(0)["physical_tile"], 5);
  EXPECT_EQ(fields(0)["load_base"], "0x4c010");
  EXPECT_EQ(fields(0)["image_bytes"], 0x2ff0);
}

// Each of the 32 bytes becomes two lowercase digits, high nibble first, zero padded: 0xab gives
// "ab" and 0x0f gives "0f", so 64 characters in all.
TEST(HexDigest, LowerCaseHighNibbleFirst) {
  Digest digest{};
  digest[0] = 0xab;
  digest[31] = 0x0f;
  std::string hex = hex_digest(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "ab00");
  EXPECT_EQ(hex.substr(60), "000f");
}

}  // namespace
