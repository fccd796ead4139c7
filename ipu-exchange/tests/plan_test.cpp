/*
 * Tests the route model and the planners that turn a logical tile pair or a multicast set into
 * sender and receiver rows. route_displacement, time_to_mux and direction take physical tile
 * numbers, which Topology::physical supplies from logical ones. point_to_point and multicast build
 * rows on one phase timeline, and PlanProgramBuilder joins such rows into one program per tile.
 * The tests cover golden rows, sweeps over many tile pairs, the order in which errors are
 * reported, and the debug log record written for each successful plan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipu-exchange/error.hpp"
#include "ipu-exchange/patch.hpp"
#include "ipu-exchange/route.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-platform/log.hpp"
#include "testing/expect_error.hpp"

namespace ipu::exchange {
namespace {

using testing_support::error_of;

using Tiles = std::vector<std::uint16_t>;

// Function-local static, so the C600 topology is built once and shared by every test here.
const Topology& c600() {
  static const Topology topology = Topology::c600();
  return topology;
}

TEST(RouteModel, WorkedValues) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement, mux;
    std::uint32_t direction;
  };
  // Each case gives physical source and destination tiles, the signed displacement, the cycles to
  // the multiplexer and the direction code.
  const Case cases[] = {{0, 2, 2, -28, 1},     {0, 64, 1, -31, 1},    {1, 0, -5, -25, 2},   {0, 1471, 2, -72, 1},
                        {1471, 0, 1, 31, 1},   {32, 0, -47, 68, 2},   {100, 900, -35, 20, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement) << c.source << "->" << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux) << c.source << "->" << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source << "->" << c.destination;
  }
}

// Sweeps every ordered pair of distinct tiles (1472 × 1471) to pin the extremes of the model. The
// minima and maxima start at 0, which the real extremes pass on both sides.
TEST(RouteModel, RangesOverAllPairsOfDistinctTiles) {
  std::int32_t min_mux = 0, max_mux = 0, min_disp = 0, max_disp = 0;
  for (std::uint32_t s = 0; s < 1472; ++s) {
    for (std::uint32_t d = 0; d < 1472; ++d) {
      if (s == d) continue;
      const std::int32_t disp = route_displacement(s, d);
      const std::int32_t mux = time_to_mux(s, d);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      min_disp = std::min(min_disp, disp);
      max_disp = std::max(max_disp, disp);
      // Direction is 1 for a positive displacement and 2 otherwise.
      ASSERT_EQ(direction(s, d), disp >= 1 ? 1u : 2u);
    }
  }
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  EXPECT_EQ(min_disp, -47);
  EXPECT_EQ(max_disp, 47);
}

// Valid counts are 1 through 4148 inclusive.
TEST(ValidateCount, Bounds) {
  validate_count(1);
  validate_count(4148);
  EXPECT_EQ(error_of<ExchangeError>([] { validate_count(0); }), ExchangeError::count(0));
  EXPECT_EQ(error_of<ExchangeError>([] { validate_count(4149); }), ExchangeError::count(4149));
}

TEST(PointToPoint, GoldenRowsFromTile0ToTile1) {
  struct Case {
    std::uint32_t count;
    ExchangeRow sender, receiver;
  };
  // Counts 51, 52 and 53 cross the point where the receiver row changes its word order. At 100 and
  // 4148 the sender's send covers 64 words and a send-off word carries the rest.
  const Case cases[] = {
      {1,
       {0x41800003, 0x40a0008b, 0x78000001, 0x43a00000},
       {0x00000001, 0x41800003, 0x641c0000, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000}},
      {51,
       {0x41800003, 0x40a0008b, 0x7e400001, 0x43a00000},
       {0x00000001, 0x41800003, 0x641c0000, 0x640c8640, 0x60000000, 0x40a00037, 0x43a00000}},
      {52,
       {0x41800003, 0x40a0008b, 0x7e600001, 0x43a00000},
       {0x00000001, 0x41800003, 0x641c0000, 0x61900000, 0x64000640, 0x40a00038, 0x43a00000}},
      {53,
       {0x41800003, 0x40a0008b, 0x7e800001, 0x43a00000},
       {0x00000001, 0x41800003, 0x641c0000, 0x61980000, 0x64000640, 0x40a00038, 0x43a00000}},
      {100,
       {0x41800003, 0x40a0008b, 0x7fe00001, 0x74600001, 0x43a00000},
       {0x00000001, 0x41800003, 0x641c0000, 0x61980000, 0x640bc640, 0x40a00038, 0x43a00000}},
      {4148,
       {0x41800003, 0x40a0008b, 0x7fe00001, 0x766fc001, 0x43a00000},
       {0x00000001, 0x41800003, 0x641c0000, 0x61980000, 0x67ffc640, 0x40a00038, 0x43a00000}},
  };
  for (const Case& c : cases) {
    const Plan plan = c600().point_to_point(0, 1, c.count);
    EXPECT_EQ(plan.sender, c.sender) << c.count;
    EXPECT_EQ(plan.receiver, c.receiver) << c.count;
  }
}

TEST(PointToPoint, ShortSendFromANearSenderGetsATrailingDelay) {
  // A pair of the longest route (112 cycles to the multiplexer): the sender delay is -1.
  std::uint16_t sender = 0, receiver = 0;
  // The outer loop stops once a pair is found, because the inner break leaves only the inner loop.
  for (std::uint16_t s = 0; s < 1472 && sender == receiver; ++s)
    for (std::uint16_t r = 0; r < 1472; ++r)
      if (s != r && time_to_mux(c600().physical(s), c600().physical(r)) == 112) {
        sender = s;
        receiver = r;
        break;
      }
  ASSERT_NE(sender, receiver);
  const Plan plan = c600().point_to_point(sender, receiver, 1);
  // No delay before the send (it starts at cycle 0), then a trailing delay of 4 - (-1) - 1 = 4.
  const std::uint32_t dir = direction(c600().physical(sender), c600().physical(receiver));
  EXPECT_EQ(plan.sender, (ExchangeRow{kRowEntryWord, encode_send(0, dir, 0), delay(4), kRowReturnWord}));
}

// Count is checked first, then duplicate endpoints (even when both are out of range), then tile
// range, with the sender checked before the receiver.
TEST(PointToPoint, ErrorOrder) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError expected;
  };
  const Case cases[] = {
      {1500, 1500, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {1500, 1500, 1, ExchangeError::duplicate_tile()},
      {5, 5, 1, ExchangeError::duplicate_tile()},
      {1500, 1501, 1, ExchangeError::tile(1500)},
      {1472, 0, 1, ExchangeError::tile(1472)},
      {0, 1472, 1, ExchangeError::tile(1472)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<ExchangeError>([&] { c600().point_to_point(c.sender, c.receiver, c.count); }), c.expected)
        << c.sender << "->" << c.receiver << " x" << c.count;
  }
  EXPECT_STREQ(error_of<ExchangeError>([] { c600().point_to_point(1500, 1500, 1); }).what(), "exchange endpoints must be distinct");
}

// The cycles a plan's sender row spans: the send starts at sender_delay + 1 and the row lasts at
// least five cycles.
std::uint32_t expected_sender_span(std::int32_t sender_delay, std::uint32_t count) {
  // Worked example: with delay -1 and count 1, trailing = 4 + 1 - 1 = 4, so the span is -1 + 1 + 1
  // + (4 + 1) = 6. With delay 27 and count 100, trailing is negative and the span is 28 + 100 =
  // 128.
  const std::int64_t trailing = 4 - static_cast<std::int64_t>(sender_delay) - count;
  return static_cast<std::uint32_t>(sender_delay + 1 + static_cast<std::int64_t>(count) +
                                    (trailing >= 0 ? trailing + 1 : 0));
}

TEST(PointToPoint, PlansOverManyPairsAreTimedAndAcceptedByABuilder) {
  const std::uint32_t counts[] = {1, 2, 51, 52, 53, 64, 65, 4148};
  std::size_t plans = 0;
  for (std::uint16_t s = 0; s < 1472; ++s) {
    // Each sender gets about 24 receivers, stepping by 61 from a start that varies with the
    // sender. This gives more than 30000 pairs without sweeping all of them.
    for (std::uint16_t r = static_cast<std::uint16_t>(s % 61); r < 1472; r = static_cast<std::uint16_t>(r + 61)) {
      if (s == r) continue;
      // Rotates the counts over the pairs so every boundary count is exercised.
      const std::uint32_t count = counts[(s + r) % std::size(counts)];
      const std::uint16_t sp = c600().physical(s), rp = c600().physical(r);
      const Plan plan = c600().point_to_point(s, r, count);
      // With time_to_mux between -78 and 112, the sender delay stays between -1 and 189.
      const std::int32_t sender_delay = 111 - time_to_mux(sp, rp);
      ASSERT_GE(sender_delay, -1);
      ASSERT_LE(sender_delay, 189);
      EXPECT_EQ(plan_event_cycles(plan.sender), expected_sender_span(sender_delay, count));
      // The planner leaves the receiver's patch index at 1, and it is finalized here with the
      // sender's physical tile, as a caller must do before use.
      ASSERT_EQ(plan.receiver[0], 1u);
      const ExchangeRow receiver = finalize_point_receiver(plan.receiver, sp);
      // rp / 64 is the receiver's physical row, so rows farther down add 2 cycles each.
      EXPECT_EQ(plan_event_cycles(receiver), 170 + count + (rp / 64u) * 2u);
      EXPECT_EQ(receiver[1], delay_xpic(112, 0, sp));
      // Appending each row to a fresh builder checks only that it is accepted without throwing.
      PlanProgramBuilder sender_builder, receiver_builder;
      sender_builder.append_scheduled_row(plan.sender);
      receiver_builder.append_scheduled_row(receiver);
      ++plans;
    }
  }
  EXPECT_GT(plans, 30000u);
}

TEST(Multicast, GoldenRowsFromTile0ToTiles1To3) {
  const Tiles receivers{1, 2, 3};
  const MulticastPlan plan = c600().multicast(0, receivers, 1, 0);
  EXPECT_EQ(plan.sender, (ExchangeRow{0x41800003, 0x40a0001e, 0x78000003, 0x43a00000}));
  const std::vector<ExchangeRow> expected{
      {0x41800003, 0x6400c000, 0x61994000, 0x40a00005, 0x43a00000},
      {0x41800003, 0x64000000, 0x61a94000, 0x40a00005, 0x43a00000},
      {0x41800003, 0x64004000, 0x61a94000, 0x40a00005, 0x43a00000},
  };
  EXPECT_EQ(plan.receivers, expected);
}

TEST(Multicast, TailsByCount) {
  // Physical 2 has mux -28 from tile 0, so the natural start is 28 and the receive cycle is 0. The
  // receiver row then spans 58 + count cycles.
  const Tiles receivers{1};  // physical 2, row 0, receive cycle 0 (start 28, mux -28)
  struct Case {
    std::uint32_t count;
    ExchangeRow receiver;
  };
  const Case cases[] = {
      {1, {0x41800003, delay_xpic(0, 0, 0), delay_pic(51, 0, 0) | 0x14000, delay(5), 0x43a00000}},
      {2, {0x41800003, delay_xpic(0, 0, 0), delay_xpic(1, 0, 0x640), delay_pic(49, 0, 0) | 0x14000, delay(6),
           0x43a00000}},
      {52, {0x41800003, delay_xpic(0, 0, 0), delay_pic(50, 0, 0) | 0x14000, delay_xpic(0, 0, 0x640), delay(56),
            0x43a00000}},
      {4148, {0x41800003, delay_xpic(0, 0, 0), delay_pic(51, 0, 0) | 0x14000, delay_xpic(4095, 0, 0x640),
              delay(56), 0x43a00000}},
  };
  for (const Case& c : cases) {
    const MulticastPlan plan = c600().multicast(0, receivers, c.count, 0);
    ASSERT_EQ(plan.receivers.size(), 1u);
    EXPECT_EQ(plan.receivers[0], c.receiver) << c.count;
    EXPECT_EQ(plan_event_cycles(plan.receivers[0]), 58 + c.count);
  }
}

TEST(Multicast, SingleReceiverSendsTowardsItAndSendsOffOnDirection3) {
  const Tiles one{1};
  const MulticastPlan plan = c600().multicast(0, one, 100, 0);
  // start 28: delay 27, send of 64 words with direction 1, send-off of 36 words with direction 3.
  EXPECT_EQ(plan.sender, (ExchangeRow{0x41800003, delay(27), encode_send(63, 1, 0), send_off(35, 3, 0), 0x43a00000}));
  const Tiles backwards{0};
  // Logical 1 is physical 2, so a lone receiver gets the direction toward it, while two receivers
  // get direction 3.
  EXPECT_EQ(c600().multicast(1, backwards, 100, 0).sender[2] & 7u, direction(2, 0));
  const Tiles two{1, 2};
  EXPECT_EQ(c600().multicast(0, two, 100, 0).sender[2] & 7u, 3u);
}

TEST(Multicast, StartAndReceiveCycleLimits) {
  const Tiles one{1};  // natural start 28
  // The start (natural 28 plus the offset) may be at most 0xfff, and the sender delay is start -
  // 1.
  EXPECT_EQ(c600().multicast(0, one, 1, 0xfff - 28).sender[1], delay(0xffe));
  EXPECT_EQ(error_of<ExchangeError>([&] { c600().multicast(0, one, 1, 0x1000 - 28); }),
            ExchangeError::schedule("multicast start cycle"));
  // An offset of 0xffffffff is refused instead of wrapping the start cycle.
  EXPECT_EQ(error_of<ExchangeError>([&] { c600().multicast(0, one, 1, 0xffffffff); }),
            ExchangeError::schedule("multicast start cycle"));
  // Logical 1427 is physical 1471, whose data reaches physical 0 (logical 0) 31 cycles after the send.
  ASSERT_EQ(c600().physical(1427), 1471);
  const Tiles zero{0};
  // The receive cycle sits in bits 14 to 25 of the receiver's first timed word, so 0xfff is the
  // largest that fits.
  EXPECT_EQ(c600().multicast(1427, zero, 1, 0xfff - 31).receivers[0][1] >> 14 & 0xfffu, 0xfffu);
  EXPECT_EQ(error_of<ExchangeError>([&] { c600().multicast(1427, zero, 1, 0xfff); }),
            ExchangeError::schedule("multicast receive cycle"));
}

TEST(Multicast, StartAtCycleZeroOmitsTheSenderDelay) {
  // All receive cycles are non-negative from the start: natural start 0, sender delay -1.
  const Tiles zero{0};
  // With sender delay -1 no delay word is written, and the send comes first.
  const MulticastPlan plan = c600().multicast(1427, zero, 1, 0);
  EXPECT_EQ(plan.sender, (ExchangeRow{0x41800003, encode_send(0, direction(1471, 0), 0), delay(4), 0x43a00000}));
  EXPECT_EQ(plan.receivers[0][1], delay_xpic(31, 0, 1471));
}

TEST(Multicast, ErrorOrder) {
  struct Case {
    std::uint16_t sender;
    Tiles receivers;
    std::uint32_t count;
    ExchangeError expected;
  };
  // Count comes before the sender tile, and the sender tile before the receiver set. An empty set,
  // one holding the sender, a duplicate, or an out-of-range receiver (even 0xffff) are all
  // reported as receiver_set, not tile.
  const Case cases[] = {
      {1472, {}, 0, ExchangeError::count(0)},
      {0, {1}, 4149, ExchangeError::count(4149)},
      {1472, {}, 1, ExchangeError::tile(1472)},
      {1472, {1472}, 1, ExchangeError::tile(1472)},
      {0, {}, 1, ExchangeError::receiver_set()},
      {0, {0}, 1, ExchangeError::receiver_set()},
      {0, {1, 2, 0}, 1, ExchangeError::receiver_set()},
      {0, {1, 2, 1}, 1, ExchangeError::receiver_set()},
      {0, {1, 1472}, 1, ExchangeError::receiver_set()},
      {0, {0xffff}, 1, ExchangeError::receiver_set()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<ExchangeError>([&] { c600().multicast(c.sender, c.receivers, c.count, 0); }), c.expected)
        << c.sender << " x" << c.count;
  }
  EXPECT_STREQ(error_of<ExchangeError>([] { c600().multicast(0, Tiles{0}, 1, 0); }).what(), "invalid multicast receiver set");
}

TEST(Multicast, EveryOtherTileReceivesInTimeAndEveryRowFitsABuilder) {
  for (std::uint16_t sender : {std::uint16_t{0}, std::uint16_t{700}, std::uint16_t{1471}}) {
    Tiles receivers;
    for (std::uint16_t t = 0; t < 1472; ++t)
      if (t != sender) receivers.push_back(t);
    for (std::uint32_t count : {1u, 52u, 4148u}) {
      const MulticastPlan plan = c600().multicast(sender, receivers, count, 5);
      ASSERT_EQ(plan.receivers.size(), receivers.size());
      const std::uint16_t sp = c600().physical(sender);
      // Starts at 0, so the start is never below the offset of 5 even when every mux time is
      // positive.
      std::int32_t minimum = 0;
      for (std::uint16_t r : receivers) minimum = std::min(minimum, time_to_mux(sp, c600().physical(r)));
      const std::int32_t start = -minimum + 5;
      EXPECT_EQ(plan_event_cycles(plan.sender), expected_sender_span(start - 1, count));
      PlanProgramBuilder().append_scheduled_row(plan.sender);
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint16_t rp = c600().physical(receivers[i]);
        // Each receiver's receive cycle is start plus its own mux time from the sender.
        const auto receive = static_cast<std::uint32_t>(start + time_to_mux(sp, rp));
        ASSERT_EQ(plan.receivers[i][1], delay_xpic(receive, 0, sp));
        ASSERT_EQ(plan_event_cycles(plan.receivers[i]), receive + 58 + count + (rp / 64u) * 2u);
        PlanProgramBuilder().append_scheduled_row(plan.receivers[i]);
      }
    }
  }
}

// Two slots of one exchange phase, planned, addressed and joined into tile programs the way the
// compiler does it: rows on the phase's timeline become one program per tile.
TEST(PlanProgramBuilder, TwoSlotsComposeIntoTilePrograms) {
  // The second slot is offset to 78, one cycle after the first slot's latest row ends at 77, so no
  // tile gets overlapping roles.
  MulticastPlan first = c600().multicast(0, Tiles{1, 2}, 16, 0);
  patch_sender_address(first.sender, 0x58000);
  for (ExchangeRow& row : first.receivers) patch_receiver_address(row, 0x50000);
  EXPECT_EQ(first.sender, (ExchangeRow{0x41800003, 0x40a0001e, 0x79eb0003, 0x43a00000}));
  EXPECT_EQ(first.receivers[0], (ExchangeRow{0x41800003, 0x6400c000, 0x6403c640, 0x61194000, 0x40a00014, 0x43a00000}));
  EXPECT_EQ(first.receivers[1], (ExchangeRow{0x41800003, 0x64000000, 0x6403c640, 0x61294000, 0x40a00014, 0x43a00000}));
  EXPECT_EQ(plan_event_cycles(first.sender), 47u);
  EXPECT_EQ(plan_event_cycles(first.receivers[0]), 77u);
  EXPECT_EQ(plan_event_cycles(first.receivers[1]), 76u);

  MulticastPlan second = c600().multicast(1, Tiles{0}, 8, 78);
  patch_sender_address(second.sender, 0x58000);
  patch_receiver_address(second.receivers[0], 0x50000);
  EXPECT_EQ(second.sender, (ExchangeRow{0x41800003, 0x40a0006a, 0x78eb0001, 0x43a00000}));
  EXPECT_EQ(second.receivers[0], (ExchangeRow{0x41800003, 0x64138002, 0x6401c640, 0x61594000, 0x40a0000c, 0x43a00000}));
  EXPECT_EQ(plan_event_cycles(second.sender), 115u);
  EXPECT_EQ(plan_event_cycles(second.receivers[0]), 144u);

  PlanProgramBuilder tile0, tile1, tile2;
  tile0.append_scheduled_row(first.sender);
  tile1.append_scheduled_row(first.receivers[0]);
  tile2.append_scheduled_row(first.receivers[1]);
  // Tile 1 is free at 77, and the second sender's delay of 106 ends at cycle 107. The builder
  // shifts it to delay(29), since 77 + 29 + 1 = 107.
  tile1.append_scheduled_row(second.sender);
  tile0.append_scheduled_row(second.receivers[0]);
  using Words = std::vector<std::uint32_t>;
  // Tile 0's second row ends at exactly 144, so no padding is added. Tile 1 ends at 115 and is
  // padded with delay(28) to reach 144.
  EXPECT_EQ(std::move(tile0).finish(144),
            (Words{0x41800003, 0x40a0001e, 0x79eb0003, 0x6407c002, 0x6401c640, 0x61594000, 0x40a0000c, 0x43a00000}));
  EXPECT_EQ(std::move(tile1).finish(144), (Words{0x41800003, 0x6400c000, 0x6403c640, 0x61194000, 0x40a00014,
                                                 0x40a0001d, 0x78eb0001, 0x40a0001c, 0x43a00000}));
  EXPECT_EQ(std::move(tile2).finish(144),
            (Words{0x41800003, 0x64000000, 0x6403c640, 0x61294000, 0x40a00014, 0x40a00043, 0x43a00000}));
}

class PlanLogEvents : public ::testing::Test {
 protected:
  // Routes debug records from ipu_exchange, without colour, into records_ so tests can inspect the
  // exact text.
  void SetUp() override {
    namespace log = platform::log;
    log::Config config;
    config.colour = false;
    config.filter = *log::Filter::parse("ipu_exchange=debug");
    config.writer = [this](std::string_view record) { records_.emplace_back(record); };
    log::install(std::move(config));
  }
  // Reinstalls the default config so later tests do not call a writer that captures this destroyed
  // fixture.
  void TearDown() override { platform::log::install(platform::log::Config{}); }
  std::vector<std::string> records_;
};

// Two plans succeed and three fail, and only the successes produce records.
TEST_F(PlanLogEvents, OneDebugEventPerSuccessfulPlan) {
  c600().point_to_point(0, 1, 100);
  c600().multicast(0, Tiles{3, 7}, 2, 9);
  error_of<ExchangeError>([] { c600().point_to_point(0, 0, 1); });
  error_of<ExchangeError>([] { c600().multicast(0, Tiles{0}, 1, 0); });
  error_of<ExchangeError>([] { c600().multicast(0, Tiles{1}, 1, 0xffffffff); });
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_NE(records_[0].find("DEBUG assembled point-to-point exchange sender_logical=0 receiver_logical=1 count=100"),
            std::string::npos)
      << records_[0];
  EXPECT_NE(records_[1].find(
                "DEBUG assembled multicast exchange sender_logical=0 receiver_logical=[3, 7] count=2 schedule_offset=9"),
            std::string::npos)
      << records_[1];
}

}  // namespace
}  // namespace ipu::exchange
