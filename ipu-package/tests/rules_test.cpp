/*
 * Tests the package Application model: validate() runs against a table of edits to a small valid
 * fixture, and each edit expects either success or one exact Invalid detail. Because many cases
 * break two rules at once, the table also fixes which rule is reported first. add_blob and
 * BlobIndex are tested for digest-based deduplication that returns first-seen indices, even after
 * the blob list is edited directly. tile_image is tested for laying segments out from the lowest
 * start to the highest end, copying file bytes and zero-filling the rest, and the last tests cover
 * PackageError texts and File::open_read's error text.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-package/application.hpp"
#include "support.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::package;
using package_test::expect_package_error;
using testing_support::error_of;
using testing_support::small_application;

// One row of the rule table: edit mutates a fresh small_application() before validate() runs, and
// name becomes the gtest case name after sanitising.
struct RuleCase {
  const char* name;
  std::function<void(Application&)> edit;
  const char* expected;  // the Invalid detail, or nullptr when the application stays valid
};

// Builds a Segment with flags fixed at 7; the defaults take no file bytes from blob 0 at offset 0,
// so only address and memory_size matter unless a case passes more.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size = 0,
                std::uint64_t blob_offset = 0, std::size_t blob = 0) {
  return Segment{.address = address, .memory_size = memory_size, .blob = blob, .blob_offset = blob_offset,
                 .file_size = file_size, .flags = 7};
}

// small_application's tile 5 holds blob 0 (4096 zeros), blob 1 (300 bytes) and blob 2 (empty).
TileImage& first(Application& app) { return app.tiles[0]; }

// Rows are grouped by the numbered rules validate() applies in turn, and rows with nullptr pin
// boundaries that must stay valid. For example, 0xffffff00 + 0xff ends at 0xffffffff and fails
// only the window check, while + 0x100 reaches 2^32 and reports overflow instead. 0x4bfff lies
// below the window, and 0xe7000 + 0x1000 ends exactly at 0xe8000 and passes. A blob offset of 300
// with no file bytes is accepted on the 300-byte blob 1, but 301 is not.
const RuleCase kRuleCases[] = {
    {"valid fixture", [](Application&) {}, nullptr},
    // 1
    {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
    {"no tiles beats a bad config write",
     [](Application& a) {
       // Clearing the tiles is reported even though 0x12 is also an unaligned config write, so the
       // tile-count rule runs first.
       a.tiles.clear();
       a.device_config_writes.push_back({0x12, 0});
     },
     "application has no tiles"},
    // 2
    {"duplicate config write", [](Application& a) { a.device_config_writes = {{0x10, 1}, {0x10, 2}}; },
     "unaligned or duplicate device configuration write"},
    {"distinct config writes", [](Application& a) { a.device_config_writes = {{0x10, 1}, {0x14, 2}}; }, nullptr},
    {"unaligned config write", [](Application& a) { a.device_config_writes = {{0x12, 1}}; },
     "unaligned or duplicate device configuration write"},
    {"config write beats a tile fault",
     [](Application& a) {
       // 0x13 is not a multiple of four and tile 1 also duplicates tile 5; the config-write rule
       // is expected to win.
       a.device_config_writes = {{0x13, 1}};
       a.tiles[1].physical_tile = 5;
     },
     "unaligned or duplicate device configuration write"},
    // 3.1
    {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 5; }, "duplicate physical tile 5"},
    {"earlier segment fault beats a later duplicate",
     [](Application& a) {
       // Tile 0 (physical 5) is checked in full before tile 1 is looked at, so its segment at
       // 0x4b000, below the window, is reported ahead of the duplicate.
       a.tiles[0].segments[0].address = 0x4b000;
       a.tiles[1].physical_tile = 5;
     },
     "invalid segment on tile 5"},
    {"duplicate beats its own segment fault",
     [](Application& a) {
       // On a single tile, the duplicate check comes before its segment checks.
       a.tiles[1].physical_tile = 5;
       a.tiles[1].segments[0].address = 0x4b000;
     },
     "duplicate physical tile 5"},
    {"first of several duplicates",
     [](Application& a) {
       // Tiles become 5, 1000, 5, 1000, and the third tile is both the first duplicate and faulty;
       // the duplicate is reported.
       a.tiles.push_back(a.tiles[0]);  // 5, 1000, 5, 1000
       a.tiles.push_back(a.tiles[1]);
       a.tiles[2].segments[0].address = 0x4b000;
     },
     "duplicate physical tile 5"},
    // 3.2
    {"segment end fits 32 bits",
     [](Application& a) { first(a).segments.push_back(segment(0xffffff00, 0xff)); }, "invalid segment on tile 5"},
    {"segment end reaches 2^32",
     [](Application& a) { first(a).segments.push_back(segment(0xffffff00, 0x100)); }, "segment address overflow"},
    {"segment below the window", [](Application& a) { first(a).segments.push_back(segment(0x4bfff, 1)); },
     "invalid segment on tile 5"},
    {"segment ends at the window end", [](Application& a) { first(a).segments.push_back(segment(0xe7000, 0x1000)); },
     nullptr},
    {"segment ends past the window", [](Application& a) { first(a).segments.push_back(segment(0xe7000, 0x1001)); },
     "invalid segment on tile 5"},
    {"file size above memory size", [](Application& a) { first(a).segments.push_back(segment(0x60000, 4, 5)); },
     "invalid segment on tile 5"},
    {"missing blob", [](Application& a) { first(a).segments.push_back(segment(0x60000, 4, 0, 0, 3)); },
     "invalid segment on tile 5"},
    {"bytes up to the blob end", [](Application& a) { first(a).segments.push_back(segment(0x60000, 300, 300, 0, 1)); },
     nullptr},
    {"bytes past the blob end", [](Application& a) { first(a).segments.push_back(segment(0x60000, 300, 1, 300, 1)); },
     "invalid segment on tile 5"},
    {"empty take at the blob end", [](Application& a) { first(a).segments.push_back(segment(0x60000, 4, 0, 300, 1)); },
     nullptr},
    {"empty take past the blob end",
     [](Application& a) { first(a).segments.push_back(segment(0x60000, 4, 0, 301, 1)); }, "invalid segment on tile 5"},
    {"blob offset near 2^64",
     [](Application& a) { first(a).segments.push_back(segment(0x60000, 4, 4, ~std::uint64_t{0} - 1, 1)); },
     "invalid segment on tile 5"},
    // 3.3
    {"touching segments",
     [](Application& a) { first(a).segments = {segment(0x50000, 0x100), segment(0x50100, 0x100)}; }, nullptr},
    {"overlapping by one byte",
     [](Application& a) { first(a).segments = {segment(0x50100, 0x100), segment(0x50000, 0x101)}; },
     "overlapping segments on tile 5"},
    {"same start, sorted by end",
     [](Application& a) { first(a).segments = {segment(0x50000, 0x200), segment(0x50000, 0x100)}; },
     "overlapping segments on tile 5"},
    {"zero-size segment inside another",
     [](Application& a) { first(a).segments = {segment(0x50000, 0x200), segment(0x50100, 0)}; }, nullptr},
    {"overlap beats a fault on a later tile",
     [](Application& a) {
       // One byte at 0x4c010 overlaps a segment already on tile 5, and 0x10 on tile 1 is below the
       // window; the overlap wins because each tile's checks finish before the next tile.
       first(a).segments.push_back(segment(0x4c010, 1));
       a.tiles[1].segments.push_back(segment(0x10, 1));
     },
     "overlapping segments on tile 5"},
    // 4.1
    {"empty binding name", [](Application& a) { a.outputs[0].name.clear(); }, "empty or duplicate binding "},
    {"input and weight share a name", [](Application& a) { a.weights[0].name = "input"; },
     "empty or duplicate binding input"},
    {"duplicate name beats a later slice fault",
     [](Application& a) {
       // Outputs and weights share one name space with inputs, and all names are checked before
       // any slice, so the slice on tile 77 is never reached.
       a.outputs[0].name = "input";
       a.weights[0].slices.push_back({77, 0x50000, 0, 4});
     },
     "empty or duplicate binding input"},
    // Names come from the package: quoted escaped, they keep the report on its lines.
    {"quoted binding name is escaped",
     [](Application& a) {
       a.inputs[0].name = "in\n\x1b[2J\x07";
       a.weights[0].name = a.inputs[0].name;
     },
     "empty or duplicate binding in\\n\\u{1b}[2J\\u{7}"},
    // 4.2
    {"slice of 2^32 bytes", [](Application& a) { a.inputs[0].slices[0].size = 0x100000000; },
     "binding input slice is too large"},
    {"binding address overflow",
     [](Application& a) { a.inputs[0].slices[0] = {5, 0xffffff00, 0, 0x101}; }, "binding address overflow"},
    {"slice on an unknown tile", [](Application& a) { a.inputs[0].slices[0].tile = 6; },
     "binding input references invalid tile memory"},
    {"slice below the window", [](Application& a) { a.weights[0].slices.push_back({5, 0x4bfff, 0, 1}); },
     "binding weight references invalid tile memory"},
    {"slice ends at the window end", [](Application& a) { a.weights[0].slices.push_back({5, 0xe7ff0, 9, 0x10}); },
     nullptr},
    {"slice ends past the window", [](Application& a) { a.weights[0].slices.push_back({5, 0xe7ff0, 0, 0x11}); },
     "binding weight references invalid tile memory"},
    {"file offset is not examined",
     [](Application& a) { a.inputs[0].slices[0].file_offset = ~std::uint64_t{0}; }, nullptr},
    // 5
    {"duplicate page index", [](Application& a) { a.host_exchange.pages[1].index = 1; }, "invalid host page table"},
    {"attach order names no page", [](Application& a) { a.host_exchange.attach_order.push_back(2); },
     "invalid host page table"},
    {"repeated attach order", [](Application& a) { a.host_exchange.attach_order = {1, 1}; }, nullptr},
    {"pages absent from the attach order", [](Application& a) { a.host_exchange.attach_order.clear(); }, nullptr},
    // 6
    {"no calls, missing command page",
     [](Application& a) {
       // With no host calls the command page is not looked up, so the missing page 99 passes; the
       // next row fails on the same page once calls exist.
       a.host_exchange.calls.clear();
       a.host_exchange.command_page = 99;
     },
     nullptr},
    {"missing command page", [](Application& a) { a.host_exchange.command_page = 99; },
     "invalid host startup protocol"},
    {"command word past the page", [](Application& a) { a.host_exchange.command_offset = 0xffd; },
     "invalid host startup protocol"},
    {"command offset near 2^64", [](Application& a) { a.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
     "invalid host startup protocol"},
    // 7
    {"host slice on a missing page", [](Application& a) { a.host_exchange.calls[0].outputs[1].page = 2; },
     "host call matmul references missing page"},
    {"host slice ends at the page end",
     [](Application& a) { a.host_exchange.calls[1].inputs.push_back({1, 0xff0, 0, 0x10}); }, nullptr},
    {"host slice past the page end",
     [](Application& a) { a.host_exchange.calls[1].inputs.push_back({1, 0xff0, 0, 0x11}); },
     "host call noop exceeds page bounds"},
    {"quoted host call name is escaped",
     [](Application& a) {
       a.host_exchange.calls[1].name = "no\rop\x7f";
       a.host_exchange.calls[1].inputs.push_back({1, 0xff0, 0, 0x11});
     },
     "host call no\\rop\\u{7f} exceeds page bounds"},
    {"host slice offset near 2^64",
     [](Application& a) { a.host_exchange.calls[1].outputs.push_back({1, ~std::uint64_t{0}, 0, 2}); },
     "host call noop exceeds page bounds"},
    {"inputs are checked before outputs",
     [](Application& a) {
       // Output 0 names missing page 2 and input 0 is 0x10001 bytes long; the input's bounds fault
       // is what gets reported.
       a.host_exchange.calls[0].outputs[0].page = 2;
       a.host_exchange.calls[0].inputs[0].size = 0x10001;
     },
     "host call matmul exceeds page bounds"},
    {"unchecked fields",
     [](Application& a) {
       // Each edit touches a field validate() does not examine: an extra entry point, segment
       // flags, the tile's entry point, an empty dtype, a repeated host call and a blob digest
       // that no longer matches its bytes.
       a.entry_points.push_back({"main", 0, 0});
       first(a).segments[0].flags = 0xffffffff;
       first(a).entry_point = 0;
       a.inputs[0].dtype = "";
       a.host_exchange.calls.push_back(a.host_exchange.calls[0]);
       a.blobs[2].digest[0] ^= 1;
     },
     nullptr},
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, FirstViolationWins) {
  Application app = small_application();
  GetParam().edit(app);
  // A nullptr expectation means the edit must leave the application valid.
  if (GetParam().expected == nullptr) {
    EXPECT_NO_THROW(app.validate());
    return;
  }
  // Holds the PackageError the lambda throws; every rule error must be Invalid, build its message
  // by prefixing "invalid package: " to the detail, and carry no cause.
  PackageError error = expect_package_error([&] { app.validate(); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
  EXPECT_EQ(error.detail(), GetParam().expected);
  EXPECT_EQ(error.message(), std::string("invalid package: ") + GetParam().expected);
  EXPECT_EQ(error.cause(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rules, RuleTest, ::testing::ValuesIn(kRuleCases), [](const auto& info) {
  std::string name;
  // gtest accepts only letters, digits and underscores in parameter names, so every other
  // character becomes '_', and case names differing only in punctuation would collide; the
  // unsigned char cast keeps isalnum defined for bytes above 0x7f.
  for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

// add_blob returns the index of an existing blob with the same digest and appends only new
// content; the empty blob is new and gets index 2.
TEST(AddBlob, DeduplicatesByDigest) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({4}), 1u);
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({}), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(app.blobs[0].digest, ipu::platform::sha256(app.blobs[0].bytes));
  // This is the hex SHA-256 of no bytes.
  EXPECT_EQ(hex_digest(app.blobs[2].digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AddBlob, FirstEqualDigestWins) {
  Application app;
  // Two identical blobs are placed directly, so add_blob answers with the lower index and appends
  // nothing.
  app.blobs.push_back(Blob{ipu::platform::sha256(std::vector<std::uint8_t>{9}), {9}});
  app.blobs.push_back(app.blobs[0]);
  EXPECT_EQ(app.add_blob({9}), 0u);
  EXPECT_EQ(app.blobs.size(), 2u);
}

// The look-up by digest follows the blob list however it changed since the last call: blobs
// appended directly, the list replaced, shortened or cleared, the application copied.
TEST(AddBlob, FindsBlobsThatChangedUnderIt) {
  // Builds a blob with the correct SHA-256 of a one-byte payload, without going through add_blob.
  auto blob = [](std::uint8_t value) { return Blob{ipu::platform::sha256(std::vector<std::uint8_t>{value}), {value}}; };
  Application app;
  EXPECT_EQ(app.add_blob({1}), 0u);
  // Although this blob is appended without add_blob, the next call still finds it at index 1.
  app.blobs.push_back(blob(2));
  EXPECT_EQ(app.add_blob({2}), 1u);
  EXPECT_EQ(app.add_blob({3}), 2u);

  // After the list is replaced, 1 sits at index 2 and 3 at index 0.
  app.blobs = {blob(3), blob(2), blob(1)};
  EXPECT_EQ(app.add_blob({1}), 2u);
  EXPECT_EQ(app.add_blob({3}), 0u);

  // The list is now {3, 1}: 2 is gone, so adding it appends at index 2.
  app.blobs = {blob(3), blob(1)};
  EXPECT_EQ(app.add_blob({1}), 1u);
  EXPECT_EQ(app.add_blob({3}), 0u);
  EXPECT_EQ(app.add_blob({2}), 2u);

  // The copy keeps {3, 1, 2} while the original shrinks to {3}, and each answers from its own
  // list: 1 is appended at index 1 in app but found at index 1 in the copy.
  Application copy = app;
  app.blobs.resize(1);
  EXPECT_EQ(app.add_blob({1}), 1u);
  EXPECT_EQ(copy.add_blob({1}), 1u);
  EXPECT_EQ(copy.add_blob({2}), 2u);
  EXPECT_EQ(copy.blobs.size(), 3u);

  // After clearing, the first blob added lands at index 0.
  app.blobs.clear();
  EXPECT_EQ(app.add_blob({2}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  EXPECT_EQ(app.blobs[0], blob(2));
}

// A blob replaced in place is found by its new digest, and its old one is gone.
TEST(AddBlob, AnswersForABlobReplacedInPlace) {
  auto blob = [](std::uint8_t value) { return Blob{ipu::platform::sha256(std::vector<std::uint8_t>{value}), {value}}; };
  Application app;
  EXPECT_EQ(app.add_blob({0xa}), 0u);
  EXPECT_EQ(app.add_blob({0xc}), 1u);
  // Blob 0 now holds 0xb's bytes and digest, so 0xb is found at 0, and 0xa, no longer present, is
  // appended at 2.
  app.blobs[0] = blob(0xb);
  EXPECT_EQ(app.add_blob({0xb}), 0u);
  EXPECT_EQ(app.add_blob({0xa}), 2u);
  // Blobs are now {0xb, 0xa, 0xa}, and the lower index 1 wins.
  app.blobs[1] = blob(0xa);
  EXPECT_EQ(app.add_blob({0xa}), 1u);
  EXPECT_EQ(app.blobs.size(), 3u);
}

// Thousands of blobs with repeats get the indices of a first-seen scan, from add_blob and from
// a builder's own index alike.
TEST(AddBlob, ManyBlobsInFirstSeenOrder) {
  // app deduplicates through add_blob and built through a separate BlobIndex, while seen is the
  // reference first-seen list.
  Application app;
  Application built;
  BlobIndex index;
  std::vector<std::vector<std::uint8_t>> seen;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Only 3001 values exist among 5000 draws, so at least 1999 are repeats; every value fits in
    // two bytes, stored low byte first.
    std::uint32_t value = (i * 7919u) % 3001u;
    std::vector<std::uint8_t> bytes{std::uint8_t(value), std::uint8_t(value >> 8)};
    auto first = std::find(seen.begin(), seen.end(), bytes);
    // This is the position of the first equal entry, or seen.size() for new bytes, which is also
    // the index an append would get.
    std::size_t expected = static_cast<std::size_t>(first - seen.begin());
    if (first == seen.end()) seen.push_back(bytes);
    ASSERT_EQ(app.add_blob(bytes), expected) << i;
    // built holds exactly expected blobs only when the bytes are new, and then find must report
    // nothing before add.
    const bool is_new = built.blobs.size() == expected;
    ASSERT_EQ(index.find(ipu::platform::sha256(bytes)), is_new ? std::nullopt : std::optional(expected)) << i;
    ASSERT_EQ(index.add(built, bytes), expected) << i;
  }
  EXPECT_EQ(app.blobs.size(), seen.size());
  // Both paths must yield the same blobs in the same order.
  EXPECT_EQ(built.blobs, app.blobs);
}

// A default Application sets only the compiler version, with a default HostExchange whose
// startup_mark is 0 and which has no pages, attach order or calls.
TEST(DefaultApplication, IsEmptyWithVersion) {
  Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.weights.empty() && app.entry_points.empty() && app.device_config_writes.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_TRUE(app.host_exchange.pages.empty() && app.host_exchange.attach_order.empty() &&
              app.host_exchange.calls.empty());
}

// Blob 0 holds 16 bytes 0xa0..0xaf; tile 9 has a 0x20-byte segment at 0x4c010 whose first 0x10
// bytes come from blob 0, and a 0x10-byte zero segment at 0x4c100.
class TileImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    app.add_blob(bytes);
    app.tiles.push_back(TileImage{.physical_tile = 9,
                                  .segments = {segment(0x4c010, 0x20, 0x10), segment(0x4c100, 0x10)}});
  }
  // Returns a zero image of length bytes with the 16 blob bytes placed at offset at.
  std::vector<std::uint8_t> expected(std::size_t length, std::size_t at) {
    std::vector<std::uint8_t> image(length);
    for (std::size_t i = 0; i < 16; ++i) image[at + i] = static_cast<std::uint8_t>(0xa0 + i);
    return image;
  }
  Application app;
};

TEST_F(TileImageTest, CopiesFileBytesAndZeroFills) {
  // The image spans 0x4c010 to 0x4c110, giving 0x100 bytes: the blob bytes sit at offset 0 and
  // zeros fill the rest, including the gap between segments.
  EXPECT_EQ(app.tile_image(9), expected(0x100, 0));
}

TEST_F(TileImageTest, ZeroSizeSegmentsExtendTheImage) {
  // A zero-size segment at 0x4d000 moves the end, giving 0x4d000 - 0x4c010 = 0xff0 bytes.
  app.tiles[0].segments.push_back(segment(0x4c010 + 0xff0, 0));
  EXPECT_EQ(app.tile_image(9), expected(0xff0, 0));
  // A second one at 0x4c000 moves the start down by 0x10, so the length becomes 0x1000 and the
  // blob bytes shift to offset 0x10.
  app.tiles[0].segments.push_back(segment(0x4c000, 0));
  EXPECT_EQ(app.tile_image(9), expected(0x1000, 0x10));
}

TEST_F(TileImageTest, TakesBytesFromTheBlobOffset) {
  // The four file bytes from blob offset 12 are 0xac..0xaf, and the remaining four of the 8 memory
  // bytes are zero.
  app.tiles[0].segments = {segment(0x4c000, 8, 4, 12)};
  EXPECT_EQ(app.tile_image(9), (std::vector<std::uint8_t>{0xac, 0xad, 0xae, 0xaf, 0, 0, 0, 0}));
}

TEST_F(TileImageTest, UnknownTileAndTileWithoutSegments) {
  // A missing tile and a tile without segments both raise Invalid errors, with different details.
  EXPECT_EQ(expect_package_error([&] { app.tile_image(8); }).message(), "invalid package: unknown tile 8");
  app.tiles.push_back(TileImage{.physical_tile = 8, .segments = {}});
  EXPECT_EQ(expect_package_error([&] { app.tile_image(8); }).message(),
            "invalid package: tile has no loadable segments");
}

TEST_F(TileImageTest, RuleBreakingApplicationStaysInBounds) {
  // Bytes past the blob, a missing blob and file bytes beyond memory_size are all skipped.
  app.tiles[0].segments = {segment(0x4c000, 4, 64, 8), segment(0x4c010, 4, 4, 0, 7), segment(0x4c020, 2, 8)};
  // The first segment's offset of 8 leaves 8 blob bytes but only 4 fit, so image[0] is 0xa8; blob
  // 7 does not exist, so the second segment stays zero. The third takes 2 of its 8 file bytes,
  // ending with 0xa1 at 0x21, over a span from 0x4c000 to 0x4c022.
  std::vector<std::uint8_t> image = app.tile_image(9);
  ASSERT_EQ(image.size(), 0x22u);
  EXPECT_EQ(image[0], 0xa8);
  EXPECT_EQ(image[0x10], 0);
  EXPECT_EQ(image[0x21], 0xa1);
}

TEST(PackageErrorTest, TextsCausesAndDebugForms) {
  // Errno 2 yields an Io error whose message embeds the OS text and whose cause carries that text
  // alone; format_report prints the message and then the cause, indented under "Caused by:".
  PackageError io = PackageError::io_errno(2);
  EXPECT_EQ(io.kind(), PackageError::Kind::Io);
  EXPECT_EQ(io.message(), "I/O error: No such file or directory (os error 2)");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");
  EXPECT_EQ(ipu::platform::format_report(io),
            "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");

  // The message is a fixed prefix plus the cause's text, while debug() shows the variant name and
  // its raw value.
  PackageError schema = PackageError::schema_enum(2);
  EXPECT_EQ(schema.message(),
            "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.");
  EXPECT_EQ(schema.cause()->message(), "Enum value or union discriminant 2 was not present in the schema.");
  EXPECT_EQ(schema.debug(), "SchemaEnum(2)");
  EXPECT_EQ(PackageError::schema_enum(65535).debug(), "SchemaEnum(65535)");

  // The other constructors prefix their argument with a per-kind label, and debug() quotes string
  // payloads.
  EXPECT_EQ(PackageError::capnp("Premature EOF").message(), "Cap'n Proto error: Premature EOF");
  EXPECT_EQ(PackageError::utf8("x").message(), "invalid UTF-8 text: x");
  EXPECT_EQ(PackageError::invalid("blob digest mismatch").debug(), "Invalid(\"blob digest mismatch\")");
  EXPECT_EQ(PackageError::io("x").debug(), "Io(\"x\")");
}

TEST(FileTest, OpenReportsTheOsErrorAlone) {
  // Unlike PackageError::io_errno, the platform error thrown by File::open_read carries the OS
  // text with no "I/O error:" prefix.
  const ipu::platform::Error e = error_of<ipu::platform::Error>([&] { File::open_read("/nonexistent/package.ipk"); });
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

}  // namespace
