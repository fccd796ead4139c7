#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "ipu-package/application.hpp"
#include "support.hpp"
#include "testing/package_fixtures.hpp"

namespace {

using namespace ipu::package;
using namespace package_test;
using testing_support::small_application;
using Kind = PackageError::Kind;

// small_application stores blob 0 (4096 zeros) as zstd, blobs 1 (300 random bytes) and
// 2 (empty) raw.
const Application& fixture() {
  static const Application app = small_application();
  return app;
}
const Bytes& fixture_bytes() {
  static const Bytes bytes = write_package(fixture());
  return bytes;
}

capnp::Text::Reader bad_text() { return capnp::Text::Reader("ok\xc3(", 4); }

struct EditCase {
  const char* name;
  std::function<void(wire::Application::Builder)> edit;
  std::optional<Kind> kind;  // nothing: the package still reads as the fixture
  const char* message;       // the full error text, or nullptr to check only the kind
};

const EditCase kEditCases[] = {
    {"untouched", [](auto) {}, std::nullopt, nullptr},
    // Header, in its order.
    {"schema version 1", [](auto r) { r.setSchemaVersion(1); }, Kind::Invalid, "invalid package: incompatible package header"},
    {"schema version before bad target text",
     [](auto r) {
       r.setSchemaVersion(3);
       r.setTarget(bad_text());
     },
     Kind::Invalid, "invalid package: incompatible package header"},
    {"other target", [](auto r) { r.setTarget("ipu2"); }, Kind::Invalid, "invalid package: incompatible package header"},
    {"target not UTF-8", [](auto r) { r.setTarget(bad_text()); }, Kind::Utf8,
     "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2"},
    {"missing target", [](auto r) { r.disownTarget(); }, Kind::Invalid, "invalid package: incompatible package header"},
    {"tile memory base", [](auto r) { r.setTileMemoryBase(0x4c010); }, Kind::Invalid,
     "invalid package: incompatible package header"},
    {"tile memory size", [](auto r) { r.setTileMemorySize(0x9c001); }, Kind::Invalid,
     "invalid package: incompatible package header"},
    {"compiler version not UTF-8", [](auto r) { r.setCompilerVersion(capnp::Text::Reader("\xed\xa0\x80", 3)); },
     Kind::Utf8, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0"},
    {"truncated UTF-8", [](auto r) { r.setCompilerVersion(capnp::Text::Reader("v\xe2\x82", 3)); }, Kind::Utf8,
     "invalid UTF-8 text: incomplete utf-8 byte sequence from index 1"},
    // Blobs.
    {"codec 2", [](auto r) { r.getBlobs()[1].setCodec(static_cast<wire::BlobCodec>(2)); }, Kind::SchemaEnum,
     "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema."},
    {"raw size disagrees", [](auto r) { r.getBlobs()[1].setUncompressedSize(7); }, std::nullopt, nullptr},
    {"zstd size one short", [](auto r) { r.getBlobs()[0].setUncompressedSize(4095); }, Kind::Io,
     "I/O error: Destination buffer is too small"},
    {"zstd size one more", [](auto r) { r.getBlobs()[0].setUncompressedSize(4097); }, std::nullopt, nullptr},
    {"zstd size huge", [](auto r) { r.getBlobs()[0].setUncompressedSize(std::uint64_t{1} << 62); }, std::nullopt, nullptr},
    {"zstd size zero", [](auto r) { r.getBlobs()[0].setUncompressedSize(0); }, Kind::Io,
     "I/O error: Destination buffer is too small"},
    {"zstd data not zstd", [](auto r) { r.getBlobs()[0].getData()[0] ^= 0xff; }, Kind::Io, nullptr},
    {"zstd frame cut short",
     [](auto r) {
       Bytes frame = zstd_frame(Bytes(4096, 0));
       frame.pop_back();
       r.getBlobs()[0].setData(kj::arrayPtr(frame.data(), frame.size()));
     },
     Kind::Io, nullptr},
    {"raw blob as zstd", [](auto r) { r.getBlobs()[1].setCodec(wire::BlobCodec::ZSTD); }, Kind::Io, nullptr},
    {"empty zstd data",
     [](auto r) {
       r.getBlobs()[2].setCodec(wire::BlobCodec::ZSTD);
       r.getBlobs()[2].setUncompressedSize(99);
     },
     std::nullopt, nullptr},
    {"raw byte changed", [](auto r) { r.getBlobs()[1].getData()[299] ^= 1; }, Kind::Invalid,
     "invalid package: blob digest mismatch"},
    {"digest of 31 bytes",
     [](auto r) {
       auto sha = r.getBlobs()[1].getSha256();
       Bytes shorter(sha.begin(), sha.end() - 1);
       r.getBlobs()[1].setSha256(kj::arrayPtr(shorter.data(), shorter.size()));
     },
     Kind::Invalid, "invalid package: blob digest mismatch"},
    {"missing blob digest", [](auto r) { r.getBlobs()[2].disownSha256(); }, Kind::Invalid,
     "invalid package: blob digest mismatch"},
    {"blob fault before a header-valid rule fault",
     [](auto r) {
       r.getBlobs()[1].getData()[0] ^= 1;
       r.getTiles()[1].setPhysicalTile(5);
     },
     Kind::Invalid, "invalid package: blob digest mismatch"},
    // The tiles are read ahead of the blobs for the blob budget, but their failure is reported
    // at their own step.
    {"unreadable tile list", [](auto r) { unreadable_tiles(r); }, Kind::Capnp, nullptr},
    {"blob fault before an unreadable tile list",
     [](auto r) {
       r.getBlobs()[1].getData()[0] ^= 1;
       unreadable_tiles(r);
     },
     Kind::Invalid, "invalid package: blob digest mismatch"},
    {"all blobs re-encoded",
     [](auto r) {
       auto zeros = zstd_frame(Bytes(4096, 0));
       Bytes raw(4096, 0);
       r.getBlobs()[0].setCodec(wire::BlobCodec::RAW);
       r.getBlobs()[0].setData(kj::arrayPtr(raw.data(), raw.size()));
       for (unsigned i : {1u, 2u}) {
         auto data = r.getBlobs()[i].getData();
         Bytes frame = zstd_frame(Bytes(data.begin(), data.end()));
         r.getBlobs()[i].setCodec(wire::BlobCodec::ZSTD);
         r.getBlobs()[i].setData(kj::arrayPtr(frame.data(), frame.size()));
       }
     },
     std::nullopt, nullptr},
    // Texts of the records.
    {"binding name not UTF-8", [](auto r) { r.getOutputs()[0].setName(bad_text()); }, Kind::Utf8, nullptr},
    {"binding dtype not UTF-8", [](auto r) { r.getWeights()[0].setDtype(bad_text()); }, Kind::Utf8, nullptr},
    {"host call name not UTF-8", [](auto r) { r.getHostExchange().getCalls()[1].setName(bad_text()); }, Kind::Utf8,
     nullptr},
    {"entry point name not UTF-8", [](auto r) { r.getEntryPoints()[1].setName(bad_text()); }, Kind::Utf8, nullptr},
    // Rules come before the build digest.
    {"duplicate tile", [](auto r) { r.getTiles()[1].setPhysicalTile(5); }, Kind::Invalid,
     "invalid package: duplicate physical tile 5"},
    {"blob index out of range", [](auto r) { r.getTiles()[0].getSegments()[0].setBlobIndex(3); }, Kind::Invalid,
     "invalid package: invalid segment on tile 5"},
    {"segment file size", [](auto r) { r.getTiles()[0].getSegments()[1].setFileSize(300); }, Kind::Invalid,
     "invalid package: invalid segment on tile 5"},
    {"missing host page", [](auto r) { r.getHostExchange().getAttachOrder().set(0, 3); }, Kind::Invalid,
     "invalid package: invalid host page table"},
    // Build digest.
    {"segment flags", [](auto r) { r.getTiles()[0].getSegments()[0].setFlags(6); }, Kind::Invalid,
     "invalid package: build digest mismatch"},
    {"external syncs", [](auto r) { r.getEntryPoints()[0].setExternalSyncs(1); }, Kind::Invalid,
     "invalid package: build digest mismatch"},
    {"config writes swapped",
     [](auto r) {
       auto writes = r.getDeviceConfigWrites();
       std::uint32_t offset = writes[0].getOffset(), value = writes[0].getValue();
       writes[0].setOffset(writes[1].getOffset());
       writes[0].setValue(writes[1].getValue());
       writes[1].setOffset(offset);
       writes[1].setValue(value);
     },
     Kind::Invalid, "invalid package: build digest mismatch"},
    {"compiler version", [](auto r) { r.setCompilerVersion("0.1.1"); }, Kind::Invalid,
     "invalid package: build digest mismatch"},
    {"missing build digest", [](auto r) { r.disownBuildDigest(); }, Kind::Invalid,
     "invalid package: build digest mismatch"},
    {"build digest of 33 bytes",
     [](auto r) {
       auto digest = r.getBuildDigest();
       Bytes longer(digest.begin(), digest.end());
       longer.push_back(0);
       r.setBuildDigest(kj::arrayPtr(longer.data(), longer.size()));
     },
     Kind::Invalid, "invalid package: build digest mismatch"},
    {"missing host exchange", [](auto r) { r.disownHostExchange(); }, Kind::Invalid,
     "invalid package: build digest mismatch"},
};

// Reads that keep the bytes of some blobs, and the fixture's blobs that each keeps: tile 5 names
// all three, tile 1000 blob 0, and there is no tile 7.
struct PartialRead {
  ReadOptions options;
  std::vector<std::size_t> kept;
};
const PartialRead kPartialReads[] = {
    {{.kept = ReadOptions::Blobs::None}, {}},
    {{.kept = ReadOptions::Blobs::OfTile, .tile = 5}, {0, 1, 2}},
    {{.kept = ReadOptions::Blobs::OfTile, .tile = 1000}, {0}},
    {{.kept = ReadOptions::Blobs::OfTile, .tile = 7}, {}},
};

// Each partial read of `bytes` fails as the full read does, or gives what it gives but for the
// bytes of the blobs it does not keep, with every blob's size.
void expect_partial_reads_agree(const Bytes& bytes) {
  std::optional<Application> full;
  const std::string verdict = outcome_of([&] { full = read_package(bytes); });
  for (const PartialRead& partial : kPartialReads) {
    SCOPED_TRACE(::testing::Message() << "keeping the blobs of tile " << partial.options.tile);
    std::optional<PackageRead> read;
    EXPECT_EQ(outcome_of([&] { read = Application::read(memory_file(bytes), partial.options); }), verdict);
    if (!full || !read) continue;
    Application expected = *full;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < expected.blobs.size(); ++i) {
      sizes.push_back(expected.blobs[i].bytes.size());
      if (std::find(partial.kept.begin(), partial.kept.end(), i) == partial.kept.end()) expected.blobs[i].bytes = {};
    }
    EXPECT_EQ(read->app, expected);
    EXPECT_EQ(read->blob_sizes, sizes);
  }
}

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, ReaderVerdict) {
  const EditCase& c = GetParam();
  Bytes bytes = edit_package(fixture_bytes(), c.edit);
  expect_partial_reads_agree(bytes);
  if (!c.kind) {
    EXPECT_EQ(read_package(bytes), fixture());
    return;
  }
  PackageError error = expect_package_error([&] { read_package(bytes); });
  EXPECT_EQ(error.kind(), *c.kind) << error.message();
  if (c.message != nullptr) {
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_EQ(error.cause() == nullptr, *c.kind == Kind::Invalid);
}

INSTANTIATE_TEST_SUITE_P(Reader, EditTest, ::testing::ValuesIn(kEditCases), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(Reader, EmptyFileIsACapnpError) {
  PackageError error = expect_package_error([] { read_package({}); });
  EXPECT_EQ(error.kind(), Kind::Capnp);
  EXPECT_EQ(error.message(), "Cap'n Proto error: Premature EOF");
  EXPECT_EQ(error.cause()->message(), "Premature EOF");
}

TEST(Reader, TruncationAtEveryLength) {
  const Bytes& bytes = fixture_bytes();
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    PackageError error = expect_package_error([&] { read_package(cut); });
    EXPECT_EQ(error.kind(), Kind::Capnp) << "length " << length << ": " << error.message();
  }
}

TEST(Reader, BytesAfterTheMessageAreIgnored) {
  Bytes bytes = fixture_bytes();
  bytes.insert(bytes.end(), {0xde, 0xad, 0xbe, 0xef, 1, 2, 3});
  EXPECT_EQ(read_package(bytes), fixture());
  // A second message after the first changes nothing either.
  Bytes twice = fixture_bytes();
  Bytes other = write_package(testing_support::single_tile_application({1}));
  twice.insert(twice.end(), other.begin(), other.end());
  EXPECT_EQ(read_package(twice), fixture());
}

TEST(Reader, MultiSegmentMessage) {
  Bytes bytes = edit_package(fixture_bytes(), [](auto) {}, 16);
  ASSERT_GT(bytes[0], 0u);
  EXPECT_EQ(read_package(bytes), fixture());
}

// Every byte flipped three ways: each result is an equal application or a PackageError, never
// anything else (the sanitizers watch for the rest).
TEST(Reader, ByteMutationSweep) {
  const Bytes& bytes = fixture_bytes();
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes mutated = bytes;
      mutated[i] ^= flip;
      expect_partial_reads_agree(mutated);
      try {
        Application app = read_package(mutated);
        EXPECT_EQ(app, fixture()) << "byte " << i << " ^ " << int{flip};
        ++accepted;
      } catch (const PackageError&) {
      }
    }
  }
  // Only padding, unused header bytes and raw stored sizes can change unnoticed.
  EXPECT_LT(accepted, bytes.size());
}

TEST(Reader, SegmentTableClaimsBeyondTheLimit) {
  Bytes bytes = fixture_bytes();
  bytes[4] = 0xff, bytes[5] = 0xff, bytes[6] = 0xff, bytes[7] = 0x7f;
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).kind(), Kind::Capnp);
  bytes[0] = bytes[1] = 0xff;  // 65536 segments
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).kind(), Kind::Capnp);
}

// A frame whose content outgrows its stored size fails once it passes that size; the buffer
// follows the content, not the stored size or the size the frame claims.
TEST(Reader, DecodingIsBoundedByRealContent) {
  Bytes big(8 << 20, 0);
  Bytes frame = zstd_frame(big);
  Bytes bytes = edit_package(fixture_bytes(), [&](auto r) {
    r.getBlobs()[0].setData(kj::arrayPtr(frame.data(), frame.size()));
    r.getBlobs()[0].setUncompressedSize(1 << 20);
  });
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).message(), "I/O error: Destination buffer is too small");

  // A frame header that claims 2^50 bytes of content, followed by a block that is not there.
  Bytes liar = zstd_frame(Bytes(16, 7));
  Bytes header = {0x28, 0xb5, 0x2f, 0xfd, 0xe0, 0x50};  // magic, 8-byte content size, window
  Bytes claim(8, 0);
  claim[6] = 0x04;  // 2^50
  header.insert(header.end(), claim.begin(), claim.end());
  header.insert(header.end(), {0x01, 0x00, 0x00});
  bytes = edit_package(fixture_bytes(), [&](auto r) {
    r.getBlobs()[0].setData(kj::arrayPtr(header.data(), header.size()));
    r.getBlobs()[0].setUncompressedSize(std::uint64_t{1} << 60);
  });
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).kind(), Kind::Io);
}

TEST(Reader, ConcatenatedFramesDecodeAsOne) {
  Bytes first = zstd_frame(Bytes(2048, 0)), second = zstd_frame(Bytes(2048, 0));
  first.insert(first.end(), second.begin(), second.end());
  Bytes bytes = edit_package(fixture_bytes(), [&](auto r) { r.getBlobs()[0].setData(kj::arrayPtr(first.data(), first.size())); });
  EXPECT_EQ(read_package(bytes), fixture());
}

}  // namespace

namespace {

// Raw edits of a single-segment message: word `index` of the segment, little-endian.
std::uint64_t word_at(const Bytes& bytes, std::size_t index) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + 8 + 8 * index, 8);
  return value;
}
void set_word(Bytes& bytes, std::size_t index, std::uint64_t value) { std::memcpy(bytes.data() + 8 + 8 * index, &value, 8); }

// The writer's single segment starts with the root pointer and then the root struct.
Bytes single_segment_package() {
  Bytes bytes = write_package(testing_support::single_tile_application({1, 2, 3}));
  EXPECT_EQ(bytes[0], 0u);
  EXPECT_EQ(word_at(bytes, 0), 0x000b000200000000u);  // struct at the next word: 2 data words, 11 pointers
  return bytes;
}

TEST(Reader, ShortRootStructFailsTheHeaderCheck) {
  Bytes bytes = single_segment_package();
  set_word(bytes, 0, 0x000b000100000000u);  // one data word: tile_memory_size reads as 0
  EXPECT_EQ(expect_package_error([&] { read_package(bytes); }).message(),
            "invalid package: incompatible package header");
}

// A list of zero-sized structs claims elements that take no words; the reader charges them to
// its traversal limit all the same, so such a list is bounded by it.
Bytes with_empty_struct_tiles(std::uint32_t count) {
  Bytes bytes = single_segment_package();
  std::uint32_t words;
  std::memcpy(&words, bytes.data() + 4, 4);
  std::size_t tag = words;  // appended after the last word
  bytes.resize(bytes.size() + 8);
  words += 1;
  std::memcpy(bytes.data() + 4, &words, 4);
  set_word(bytes, tag, std::uint64_t{count} << 2);  // tag: `count` structs of no data, no pointers
  const std::size_t tiles_pointer = 1 + 2 + 3;
  std::uint64_t offset = tag - (tiles_pointer + 1);
  set_word(bytes, tiles_pointer, 1 | (offset << 2) | (std::uint64_t{7} << 32));  // inline composite, 0 words
  return bytes;
}

TEST(Reader, AmplifiedListsAreBounded) {
  EXPECT_EQ(expect_package_error([] { read_package(with_empty_struct_tiles(3)); }).message(),
            "invalid package: duplicate physical tile 0");
  PackageError error = expect_package_error([] { read_package(with_empty_struct_tiles(1u << 24)); });
  EXPECT_EQ(error.kind(), Kind::Capnp) << error.message();
}

}  // namespace

namespace {

TEST(Reader, MissingHostExchangeReadsAsTheDefault) {
  Application app = testing_support::single_tile_application({1, 2, 3});
  Bytes bytes = edit_package(write_package(app), [](auto r) { r.disownHostExchange(); });
  EXPECT_EQ(read_package(bytes), app);
}

}  // namespace
