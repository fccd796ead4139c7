/*
 * Tests the C600 logical-to-physical tile mapping and the ExchangeError type. The mapping is
 * checked against sample rows, for being one-to-one onto all 1472 tiles, and for the bit fields a
 * physical number packs. Topology::physical and the free function c600_logical_to_physical must
 * agree. The error tests fix each kind's message, diagnostic form, value and ordinal.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ipu-exchange/error.hpp"
#include "ipu-exchange/topology.hpp"
#include "testing/expect_error.hpp"

namespace ipu::exchange {
namespace {

using testing_support::error_of;

TEST(Topology, C600MappingRows) {
  struct Row {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  const Row rows[] = {{0, 0},       {1, 2},      {2, 64},     {3, 66},  {45, 1410}, {46, 1409}, {47, 1411},
                      {91, 3},      {92, 4},     {500, 1300}, {1000, 361}, {1470, 61}, {1471, 63}};
  const Topology topology = Topology::c600();
  for (const Row& row : rows) {
    EXPECT_EQ(c600_logical_to_physical(row.logical), row.physical) << row.logical;
    EXPECT_EQ(topology.physical(row.logical), row.physical) << row.logical;
  }
}

TEST(Topology, C600IsOneToOneOntoAllTiles) {
  const Topology topology = Topology::c600();
  // Each of the 1472 physical tiles must be hit exactly once by the 1472 logical tiles.
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<int> seen(1472, 0);
  for (std::uint16_t l = 0; l < 1472; ++l) {
    const std::uint16_t p = topology.logical_to_physical[l];
    ASSERT_LT(p, 1472) << l;
    ++seen[p];
  }
  for (std::size_t p = 0; p < seen.size(); ++p) EXPECT_EQ(seen[p], 1) << p;
}

TEST(Topology, PhysicalFieldsFollowRowColumnAndLane) {
  // Logical tiles 0, 1, 46, 47 share row 0 of block pair 0 ... in odd blocks the rows run down.
  for (std::uint16_t l = 0; l < 1472; ++l) {
    // Logical tiles go two to a pair and 23 pairs to a block. In odd blocks the row counts down
    // from 22.
    const unsigned pair = l / 2u, block = pair / 23u;
    const unsigned row = block % 2 ? 22 - pair % 23 : pair % 23;
    const std::uint16_t p = c600_logical_to_physical(l);
    EXPECT_EQ(p & 1u, block % 2) << l;
    EXPECT_EQ((p >> 1) & 1u, l % 2u) << l;
    EXPECT_EQ((p >> 2) & 15u, block / 2) << l;
    // Example: logical 46 is pair 23 in block 1, row 22, so physical = 1 | 0 | 0 | 22 << 6 = 1409,
    // matching the table above.
    EXPECT_EQ(p >> 6, row) << l;
  }
}

TEST(Topology, UnknownLogicalTileFails) {
  const Topology topology = Topology::c600();
  for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{0xffff}}) {
    // An out-of-range logical tile fails with a tile error carrying that same number, including
    // 0xffff.
    const ExchangeError e = error_of<ExchangeError>([&] { topology.physical(logical); });
    EXPECT_EQ(e, ExchangeError::tile(logical));
    EXPECT_EQ(e.kind(), ExchangeError::Kind::Tile);
    EXPECT_EQ(e.value(), logical);
  }
  EXPECT_STREQ(ExchangeError::tile(1472).what(), "logical tile 1472 is out of range");
}

TEST(ExchangeError, MessagesAndDiagnosticForms) {
  struct Case {
    ExchangeError error;
    ExchangeError::Kind kind;
    const char* message;
    const char* debug;
  };
  // The message shows addresses in hex and the debug form shows them in decimal, so 0x50002 is
  // Address(327682).
  const Case cases[] = {
      {ExchangeError::tile(1472), ExchangeError::Kind::Tile, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), ExchangeError::Kind::DuplicateTile, "exchange endpoints must be distinct",
       "DuplicateTile"},
      {ExchangeError::count(0), ExchangeError::Kind::Count, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(4149), ExchangeError::Kind::Count, "exchange count 4149 is outside 1..=4148",
       "Count(4149)"},
      {ExchangeError::receiver_set(), ExchangeError::Kind::ReceiverSet, "invalid multicast receiver set",
       "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), ExchangeError::Kind::Schedule,
       "exchange schedule is not encodable: sender delay", "Schedule(\"sender delay\")"},
      {ExchangeError::address(0x50002), ExchangeError::Kind::Address, "tile address 0x50002 is not encodable",
       "Address(327682)"},
      {ExchangeError::address(0), ExchangeError::Kind::Address, "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::host_packet(), ExchangeError::Kind::HostPacket,
       "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // None of these errors carries a cause.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
  EXPECT_EQ(ExchangeError::schedule("sender delay").reason(), "sender delay");
  // Schedule errors compare their reasons, and errors of different kinds are unequal even with the
  // same value.
  EXPECT_NE(ExchangeError::schedule("sender delay"), ExchangeError::schedule("multicast start cycle"));
  EXPECT_NE(ExchangeError::count(1), ExchangeError::address(1));
}

TEST(ExchangeError, KindsStandInOrder) {
  using K = ExchangeError::Kind;
  const K kinds[] = {K::Tile, K::DuplicateTile, K::Count, K::ReceiverSet, K::Schedule, K::Address, K::HostPacket};
  // Fixes each kind's underlying value to its position, 0 through 6.
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(static_cast<std::size_t>(kinds[i]), i);
}

}  // namespace
}  // namespace ipu::exchange
