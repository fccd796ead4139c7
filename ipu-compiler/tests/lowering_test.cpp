/*
 * Tests Schedule::lower_exchanges, which turns each exchange phase's transfers into per-group
 * sender and receiver rows and per-tile programs. Transfers are checked, merged into groups by
 * source, tensor and size, and coloured so that groups sharing a tile get different colours.
 * Colour classes are then ordered into slots so that each class's sources already hold their
 * tensor. Each group is planned on the topology and patched with its source and staging addresses,
 * and every tile's rows are composed up to a common horizon. The tests pin a worked example word
 * for word, check each kind of refusal, and compare the lowering against literal_lowering on
 * random schedules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/error.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-compiler/schedule_json.hpp"
#include "ipu-exchange/error.hpp"
#include "ipu-exchange/patch.hpp"
#include "ipu-exchange/route.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-exchange/words.hpp"
#include "ipu-platform/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/quiet_logs.hpp"

namespace {

using namespace ipu::compiler;
using testing_support::error_of;
namespace ex = ipu::exchange;
namespace log = ipu::platform::log;
using Row = ex::ExchangeRow;
using Words = std::vector<std::uint32_t>;

// One c600 topology is built on first use and shared by reference across all tests.
const ex::Topology& c600() {
  static const ex::Topology topology = ex::Topology::c600();
  return topology;
}

// Field order is tensor, tile, address, a size field, live_from, live_until and kind; the default
// range 0 to 100 covers every phase these tests build.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::size_t from = 0,
                std::size_t until = 100) {
  return Allocation{tensor, tile, address, 16, from, until, Home{}};
}

// A staging buffer belongs to the phase that fills it and by default lives only through that phase
// (until phase + 1); passing until lets later phases see it as earlier, still live staging.
Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase,
                   std::optional<std::size_t> until = std::nullopt) {
  return Allocation{tensor, tile, address, 16, phase, until.value_or(phase + 1), ExchangeStaging{phase}};
}

// The default 64 tiles is well within the c600 topology.
Schedule exchange_schedule(std::vector<Phase> phases, std::vector<Allocation> allocations,
                           std::uint16_t tile_count = 64) {
  Schedule schedule;
  schedule.phases = std::move(phases);
  schedule.allocations = std::move(allocations);
  schedule.tile_count = tile_count;
  return schedule;
}

// The single exchange phase sits at index 0, which staging allocations name as their phase.
Schedule one_phase(std::vector<Transfer> transfers, std::vector<Allocation> allocations) {
  return exchange_schedule({ExchangePhase{std::move(transfers)}}, std::move(allocations));
}

// The worked example: tensor 0 from tile 0 to tiles 1 and 2, tensor 1 from tile 1 to tile 0.
Schedule worked_example() {
  // Transfers are {source, destination, tensor, bytes}; the two 64-byte sends of tensor 0 from
  // tile 0 merge into one multicast group, and tensor 1 forms a second group. Homes sit at 0x58000
  // and every destination's staging at 0x50000.
  return one_phase({{0, 1, 0, 64}, {0, 2, 0, 64}, {1, 0, 1, 32}},
                   {home(0, 0, 0x58000), home(1, 1, 0x58000), staging(0, 1, 0x50000, 0), staging(0, 2, 0x50000, 0),
                    staging(1, 0, 0x50000, 0)});
}

// Renders a list as "[1, 2]", the form in which the captured log records hold lists, so expected
// words can be compared with logged ones.
template <class Words>
std::string decimal_list(const Words& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(words[i]);
  return out + "]";
}

// The lowering's own records.
struct CapturedLog : testing_support::LogCapture {
  // The filter keeps the ipu_compiler records at debug level, which include the per-group row
  // records and the per-phase program records read by the tests.
  CapturedLog() : LogCapture("ipu_compiler=debug") {}
};

// Records a failure if the error is not of the Exchange kind or has no ExchangeError cause; in
// that case it returns a static host_packet error so that the caller's comparison still runs
// without dereferencing null.
const ex::ExchangeError& exchange_cause(const CompileError& error) {
  EXPECT_EQ(error.kind(), CompileError::Kind::Exchange);
  const auto* cause = dynamic_cast<const ex::ExchangeError*>(error.cause());
  EXPECT_NE(cause, nullptr);
  static const ex::ExchangeError none = ex::ExchangeError::host_packet();
  return cause != nullptr ? *cause : none;
}

TEST(Lowering, WorkedExampleEveryRowProgramAndCost) {
  CapturedLog captured;
  const Schedule schedule = worked_example();
  const std::vector<LoweredExchangePhase> lowered = schedule.lower_exchanges(c600());

  ASSERT_EQ(lowered.size(), 1U);
  const LoweredExchangePhase& phase = lowered[0];
  // Cost fields are launches, estimated cycles and payload words: one launch, a horizon of 144,
  // and 64/4 + 32/4 = 24 words.
  const ExchangeCost cost{1, 144, 24};
  EXPECT_EQ(phase.phase, 0U);
  EXPECT_EQ(phase.cost, cost);
  ASSERT_EQ(phase.epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  EXPECT_EQ(epoch.cost, cost);

  // Groups are listed in slot order; tensor 0's group has two destinations and so one receiver row
  // for each, matched by position.
  const LoweredExchangeGroup first{0,
                                   {1, 2},
                                   0,
                                   64,
                                   ExchangeAddressing::Absolute,
                                   Row{0x41800003, 0x40a0001e, 0x79eb0003, 0x43a00000},
                                   {Row{0x41800003, 0x6400c000, 0x6403c640, 0x61194000, 0x40a00014, 0x43a00000},
                                    Row{0x41800003, 0x64000000, 0x6403c640, 0x61294000, 0x40a00014, 0x43a00000}}};
  // Tensor 1's group has a single destination but runs in the second slot, so it is planned
  // through the multicast path and keeps absolute addressing.
  const LoweredExchangeGroup second{1,
                                    {0},
                                    1,
                                    32,
                                    ExchangeAddressing::Absolute,
                                    Row{0x41800003, 0x40a0006a, 0x78eb0001, 0x43a00000},
                                    {Row{0x41800003, 0x64138002, 0x6401c640, 0x61594000, 0x40a0000c, 0x43a00000}}};
  ASSERT_EQ(epoch.groups.size(), 2U);
  EXPECT_EQ(epoch.groups[0], first);
  EXPECT_EQ(epoch.groups[1], second);

  // Tile 0 sends tensor 0 and receives tensor 1, tile 1 does the reverse, and tile 2 only
  // receives; each program is its rows merged and closed at the horizon.
  const std::map<std::uint16_t, Words> programs{
      {0, {0x41800003, 0x40a0001e, 0x79eb0003, 0x6407c002, 0x6401c640, 0x61594000, 0x40a0000c, 0x43a00000}},
      {1,
       {0x41800003, 0x6400c000, 0x6403c640, 0x61194000, 0x40a00014, 0x40a0001d, 0x78eb0001, 0x40a0001c, 0x43a00000}},
      {2, {0x41800003, 0x64000000, 0x6403c640, 0x61294000, 0x40a00014, 0x40a00043, 0x43a00000}}};
  EXPECT_EQ(epoch.tile_rows, TilePrograms(programs.begin(), programs.end()));

  // One record per group, in emitted order; the second group is logged under this message too,
  // even though it has one destination.
  const auto rows = captured.with_message("lowered multicast rows");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["source"], 0);
  EXPECT_EQ(rows[0]["destinations"], "[1, 2]");
  // 327680 is 0x50000, the staging address, written in decimal.
  EXPECT_EQ(rows[0]["destination_addresses"], "[327680, 327680]");
  EXPECT_EQ(rows[0]["sender"], decimal_list(first.sender));
  EXPECT_EQ(rows[0]["receivers"],
            "[" + decimal_list(first.receivers[0]) + ", " + decimal_list(first.receivers[1]) + "]");
  EXPECT_EQ(rows[1]["receivers"], "[" + decimal_list(second.receivers[0]) + "]");
  EXPECT_EQ(rows[1]["destination_addresses"], "[327680]");
  const auto composed = captured.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1U);
  // The composed horizon is the same 144 as the cost's estimated cycles.
  EXPECT_EQ(composed[0]["horizon"], 144);
  EXPECT_EQ(composed[0]["tile_rows"], "{0: " + decimal_list(programs.at(0)) + ", 1: " + decimal_list(programs.at(1)) +
                                          ", 2: " + decimal_list(programs.at(2)) + "}");
  const auto summary = captured.with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0]["phases"], 1);
  EXPECT_EQ(summary[0]["launches"], 1);
}

// Rebuilds the expected rows by hand: 32 bytes is 8 words, the receiver is finalized with the
// source's physical tile, and both rows are patched with the home and staging addresses.
TEST(Lowering, SingleDestinationGroupInTheFirstSlotIsPointToPoint) {
  const Schedule schedule = one_phase({{1, 0, 1, 32}}, {home(1, 1, 0x58000), staging(1, 0, 0x50000, 0)});
  const auto lowered = schedule.lower_exchanges(c600());
  ASSERT_EQ(lowered.size(), 1U);
  const LoweredExchangeGroup& group = lowered[0].epochs.at(0).groups.at(0);

  ex::Plan point = c600().point_to_point(1, 0, 8);
  Row receiver = ex::finalize_point_receiver(point.receiver, c600().physical(1));
  ex::patch_sender_address(point.sender, 0x58000);
  ex::patch_receiver_address(receiver, 0x50000);
  EXPECT_EQ(group.sender, point.sender);
  EXPECT_EQ(group.receivers, std::vector<Row>{receiver});
  // The data reaches the receiver's multiplexer at cycle 112.
  EXPECT_EQ(ex::instruction_advance(group.receivers[0][1]), 113U);
  // With one group, the phase's cycle estimate is the later of the sender's and receiver's last
  // event.
  EXPECT_EQ(lowered[0].cost.estimated_cycles,
            std::max(ex::plan_event_cycles(group.sender), ex::plan_event_cycles(group.receivers[0])));
}

// A schedule with only a compute phase lowers to nothing yet still logs a summary; an exchange
// phase with no transfers is still lowered, with no epochs and a zero cost.
TEST(Lowering, SchedulesWithoutExchangeWork) {
  {
    CapturedLog captured;
    Schedule schedule = exchange_schedule({ComputePhase{0, {}}}, {});
    EXPECT_TRUE(schedule.lower_exchanges(c600()).empty());
    const auto summary = captured.with_message("lowered exchange schedule");
    ASSERT_EQ(summary.size(), 1U);
    EXPECT_EQ(summary[0]["phases"], 0);
    EXPECT_EQ(summary[0]["launches"], 0);
  }
  CapturedLog captured;
  Schedule empty = exchange_schedule({ComputePhase{0, {}}, ExchangePhase{}, ComputePhase{1, {}}}, {});
  const auto lowered = empty.lower_exchanges(c600());
  ASSERT_EQ(lowered.size(), 1U);
  // The phase field is the position in schedule.phases, so compute phases count: the empty
  // exchange phase is phase 1.
  EXPECT_EQ(lowered[0], (LoweredExchangePhase{1, {}, ExchangeCost{}}));
  // The empty phase still closes its (absent) programs at horizon 0.
  const auto composed = captured.with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1U);
  EXPECT_EQ(composed[0]["horizon"], 0);
  EXPECT_EQ(composed[0]["tile_rows"], "{}");
  EXPECT_TRUE(captured.with_message("lowered multicast rows").empty());
  const auto summary = captured.with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0]["phases"], 1);
  EXPECT_EQ(summary[0]["launches"], 0);
}

// The coverage check runs before any phase is read: c600 takes 1472 tiles but not 1473, and it is
// a Graph error rather than an exchange error.
TEST(Lowering, TopologyMustCoverTheSchedule) {
  Schedule schedule = exchange_schedule({}, {}, 1473);
  CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
  EXPECT_EQ(error.kind(), CompileError::Kind::Graph);
  EXPECT_STREQ(error.what(), "invalid graph: exchange topology has too few tiles");
  schedule.tile_count = 1472;
  EXPECT_TRUE(schedule.lower_exchanges(c600()).empty());
}

TEST(Lowering, RefusesInvalidTransfers) {
  struct Case {
    std::vector<Transfer> transfers;
    const char* message;
  };
  // In order: source equals destination, zero bytes, tensor 0 sent to tile 1 from two sources,
  // then the same conflict with a self-send placed after or before it. Size checks name the tensor
  // whose group is not a multiple of four bytes (6 bytes for tensor 0, 2 bytes for tensor 3).
  const Case cases[] = {
      {{{0, 0, 0, 64}}, "invalid graph: invalid exchange transfer"},
      {{{0, 1, 0, 0}}, "invalid graph: invalid exchange transfer"},
      {{{0, 1, 0, 64}, {2, 1, 0, 32}}, "invalid graph: multiple sends target one tensor region in an epoch"},
      // The first failing transfer in list order decides.
      {{{0, 1, 0, 64}, {2, 1, 0, 32}, {4, 4, 0, 8}},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {{{0, 1, 0, 64}, {4, 4, 0, 8}, {2, 1, 0, 32}}, "invalid graph: invalid exchange transfer"},
      {{{0, 1, 0, 6}}, "invalid graph: tensor 0 exchange size is not whole words"},
      {{{0, 1, 0, 16}, {0, 2, 3, 2}}, "invalid graph: tensor 3 exchange size is not whole words"},
  };
  for (const Case& c : cases) {
    // The allocations give every case a home and a staging buffer, so each case fails at its own
    // check rather than on a missing allocation.
    Schedule schedule = one_phase(c.transfers, {home(0, 0, 0x58000), staging(0, 1, 0x50000, 0),
                                                home(3, 0, 0x58100), staging(3, 2, 0x50000, 0)});
    CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
    EXPECT_EQ(error.kind(), CompileError::Kind::Graph);
    EXPECT_STREQ(error.what(), c.message);
  }
  // The same two sends of different tensors pass.
  Schedule schedule = one_phase({{0, 1, 0, 64}, {2, 1, 1, 32}}, {home(0, 0, 0x58000), home(1, 2, 0x58000),
                                                                 staging(0, 1, 0x50000, 0), staging(1, 1, 0x50040, 0)});
  // Tensor 0 from tile 0 and tensor 1 from tile 2 both land on tile 1, in separate staging buffers
  // at 0x50000 and 0x50040.
  EXPECT_EQ(schedule.lower_exchanges(c600()).at(0).epochs.at(0).groups.size(), 2U);
}

// Destinations are searched in sorted order, so in the first case tile 1 is satisfied and tile 2
// is named; in the second, tile 1's staging belongs to phase 1 and is named first. A missing
// staging buffer is a Memory error.
TEST(Lowering, MissingAllocations) {
  struct Case {
    std::vector<Allocation> allocations;
    const char* message;
  };
  const Case cases[] = {
      {{home(0, 0, 0x58000), staging(0, 1, 0x50000, 0)},
       "SRAM allocation failed: missing staging allocation for tensor 0 on tile 2"},
      // A staging buffer of another phase, or a home, does not receive.
      {{home(0, 0, 0x58000), staging(0, 1, 0x50000, 1), home(0, 2, 0x58000)},
       "SRAM allocation failed: missing staging allocation for tensor 0 on tile 1"},
  };
  for (const Case& c : cases) {
    Schedule schedule = one_phase({{0, 1, 0, 64}, {0, 2, 0, 64}}, c.allocations);
    CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
    EXPECT_EQ(error.kind(), CompileError::Kind::Memory);
    EXPECT_STREQ(error.what(), c.message);
  }
}

// 16596 bytes is 4149 words, over the 4148 the count check allows. Next, 16592 bytes (4148 words)
// fill the first slot so that the second slot cannot start at an encodable cycle. The address
// cases give the value the planner refuses: 0x58000 passes as a source but is refused as a staging
// address, and 0x4fffc is refused as staging.
TEST(Lowering, PlannerErrorsAreKeptAsTheCause) {
  {
    // 4149 words: past the planner's count limit.
    Schedule schedule = one_phase({{0, 1, 0, 16596}}, {home(0, 0, 0x58000), staging(0, 1, 0x50000, 0)});
    CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
    EXPECT_STREQ(error.what(), "exchange lowering failed: exchange count 4149 is outside 1..=4148");
    EXPECT_EQ(exchange_cause(error), ex::ExchangeError::count(4149));
  }
  {
    // A full-size group in the first slot leaves no room for a second slot.
    Schedule schedule = one_phase({{0, 1, 0, 16592}, {1, 0, 1, 4}},
                                  {home(0, 0, 0x58000), home(1, 1, 0x58000), staging(0, 1, 0x50000, 0),
                                   staging(1, 0, 0x50000, 0)});
    CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
    EXPECT_EQ(exchange_cause(error), ex::ExchangeError::schedule("multicast start cycle"));
    EXPECT_STREQ(error.what(), "exchange lowering failed: exchange schedule is not encodable: multicast start cycle");
  }
  struct Case {
    std::uint32_t source_address;
    std::uint32_t staging_address;
    std::uint32_t refused;
  };
  for (const Case& c : {Case{0x100000, 0x50000, 0x100000}, Case{0x58002, 0x50000, 0x58002},
                        Case{0x58000, 0x58000, 0x58000}, Case{0x58000, 0x4fffc, 0x4fffc}}) {
    Schedule schedule = one_phase({{0, 1, 0, 64}}, {home(0, 0, c.source_address), staging(0, 1, c.staging_address, 0)});
    CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
    EXPECT_EQ(exchange_cause(error), ex::ExchangeError::address(c.refused));
  }
  {
    // A logical tile the topology does not have.
    ex::Topology small{{0, 2, 64}};
    Schedule schedule = one_phase({{0, 3, 0, 64}}, {home(0, 0, 0x58000), staging(0, 3, 0x50000, 0)});
    schedule.tile_count = 3;
    CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(small); });
    EXPECT_EQ(exchange_cause(error), ex::ExchangeError::tile(3));
  }
}

TEST(Lowering, ForwardingWaitsForTheSlotThatDelivers) {
  // Tensor 0 lives on tile 2 only; tile 1 forwards it to tile 0 within the phase. The forward
  // wins colour 0 (smaller source) but must run in the second slot.
  Schedule schedule = one_phase({{2, 1, 0, 64}, {1, 0, 0, 64}},
                                {home(0, 2, 0x58040), staging(0, 1, 0x50100, 0), staging(0, 0, 0x50200, 0)});
  // The groups are (2, tensor 0, {1}) and (1, tensor 0, {0}); they share tile 1 and conflict, and
  // the smaller source wins colour 0, so the colours are {1, 0}.
  const std::vector<PendingGroup> groups = group_transfers(std::get<ExchangePhase>(schedule.phases[0]).transfers);
  EXPECT_EQ(color_exchange_groups(groups), (std::vector<std::size_t>{1, 0}));

  // Tensor 0 reaches tile 1 only through the colour-1 class, so that class takes the first slot
  // and the emitted order is source 2, then source 1.
  const auto lowered = schedule.lower_exchanges(c600());
  const auto& emitted = lowered.at(0).epochs.at(0).groups;
  ASSERT_EQ(emitted.size(), 2U);
  EXPECT_EQ(emitted[0].source_tile, 2);
  EXPECT_EQ(emitted[1].source_tile, 1);
  // The forward sends from the staging buffer that received the data.
  EXPECT_EQ((emitted[1].sender[2] >> 3 & 0x3ffff) * 4, 0x50100U);
  EXPECT_EQ((emitted[0].sender[2] >> 3 & 0x3ffff) * 4, 0x58040U);
  // Its send starts after the first slot has ended.
  const std::uint32_t first_end = std::max(ex::plan_event_cycles(emitted[0].sender),
                                           ex::plan_event_cycles(emitted[0].receivers[0]));
  EXPECT_GT(ex::instruction_advance(emitted[1].sender[1]), first_end);
}

// The source is looked up with this priority: if the tensor was on the source tile before the
// phase, earlier live staging comes first, then the home, then staging of this phase; otherwise
// staging of this phase comes first.
TEST(Lowering, SourceLookupPriority) {
  // Phase 0 fills a staging buffer on tile 1; phase 2 sends tensor 0 on from tile 1.
  auto schedule_with = [](std::vector<Allocation> on_tile_one) {
    std::vector<Allocation> allocations = {home(0, 0, 0x58000), staging(0, 1, 0x50000, 0, 3), staging(0, 2, 0x50080, 2)};
    allocations.insert(allocations.end(), on_tile_one.begin(), on_tile_one.end());
    // Staging allocation order matters: the first match wins.
    return exchange_schedule({ExchangePhase{{{0, 1, 0, 64}}}, ComputePhase{0, {}}, ExchangePhase{{{1, 2, 0, 64}}}},
                             allocations);
  };
  auto sent_from = [](const Schedule& schedule) {
    const auto lowered = schedule.lower_exchanges(c600());
    return (lowered.at(1).epochs.at(0).groups.at(0).sender[2] >> 3 & 0x3ffff) * 4;
  };
  // Live earlier staging beats the home.
  EXPECT_EQ(sent_from(schedule_with({home(0, 1, 0x58100)})), 0x50000U);

  // A staging buffer that dies at this phase (strict upper bound) is not live: the home is used.
  Schedule dead = schedule_with({home(0, 1, 0x58100)});
  // allocations[1] is tile 1's phase 0 staging; with live_until 2 the test 2 < 2 fails, so it no
  // longer counts at phase 2.
  dead.allocations[1].live_until = 2;
  EXPECT_EQ(sent_from(dead), 0x58100U);

  // Data present before the phase: a same-phase staging buffer on the source comes last.
  Schedule present = exchange_schedule({ExchangePhase{{{0, 1, 0, 64}, {1, 2, 0, 64}}}},
                                       {home(0, 0, 0x58000), home(0, 1, 0x58200), staging(0, 1, 0x50000, 0),
                                        staging(0, 2, 0x50000, 0)});
  const auto lowered = present.lower_exchanges(c600());
  for (const auto& group : lowered.at(0).epochs.at(0).groups) {
    if (group.source_tile == 1) {
      EXPECT_EQ((group.sender[2] >> 3 & 0x3ffff) * 4, 0x58200U);
    }
  }
}

TEST(Lowering, StagingDependencyCycles) {
  // Tiles 1 and 2 each forward tensor 0 to the other: each waits for the other's slot.
  // Data that is nowhere before the phase counts the same way: no class can start.
  for (const std::vector<Allocation>& allocations :
       {std::vector<Allocation>{staging(0, 2, 0x50000, 0), staging(0, 1, 0x50000, 0)},
        std::vector<Allocation>{staging(0, 2, 0x50000, 0), staging(0, 1, 0x50000, 0), home(0, 2, 0x58000)}}) {
    // The groups are (1, 0, {2}), (2, 0, {1}) and (3, 5, {4}); the first two conflict, so colour 0
    // is {source 1, source 3} and colour 1 is {source 2}.
    Schedule schedule = one_phase({{1, 2, 0, 64}, {2, 1, 0, 64}, {3, 4, 5, 16}}, allocations);
    schedule.allocations.push_back(home(5, 3, 0x58000));
    schedule.allocations.push_back(staging(5, 4, 0x50000, 0));
    // Only the second allocation list has a home; without it neither colour class has its sources
    // holding tensor 0, so no slot can start.
    bool cyclic = std::ranges::none_of(allocations, [](const Allocation& a) { return std::holds_alternative<Home>(a.kind); });
    if (cyclic) {
      CompileError error = error_of<CompileError>([&] { schedule.lower_exchanges(c600()); });
      EXPECT_EQ(error.kind(), CompileError::Kind::Graph);
      EXPECT_STREQ(error.what(), "invalid graph: exchange staging dependencies contain a cycle");
    } else {
      // Tensor 0 is at home on tile 2, which breaks the cycle: tile 1 then forwards it.
      const auto lowered = schedule.lower_exchanges(c600());
      const auto& groups = lowered.at(0).epochs.at(0).groups;
      // Colour 0 holds the forward and the unrelated group; it runs second, as one slot.
      std::vector<std::uint16_t> sources;
      for (const auto& group : groups) sources.push_back(group.source_tile);
      EXPECT_EQ(sources, (std::vector<std::uint16_t>{2, 1, 3}));
    }
  }
}

// Groups keep the order of their first transfer. E.g. transfers 0, 2 and 6 merge into {0, 0, 64,
// {1, 2, 5}}, while the same source and tensor at 32 bytes, or tensor 2 at 64 bytes, open groups
// of their own. Fields are source, tensor, bytes and destinations, the destinations sorted.
TEST(Grouping, MergesBySourceTensorAndSize) {
  const std::vector<Transfer> transfers = {{0, 5, 0, 64}, {3, 1, 1, 32}, {0, 2, 0, 64}, {0, 4, 0, 32},
                                           {3, 9, 1, 32}, {0, 2, 2, 64}, {0, 1, 0, 64}};
  const std::vector<PendingGroup> expected = {
      {0, 0, 64, {1, 2, 5}}, {3, 1, 32, {1, 9}}, {0, 0, 32, {4}}, {0, 2, 64, {2}}};
  EXPECT_EQ(group_transfers(transfers), expected);
  EXPECT_TRUE(group_transfers({}).empty());
  // Repeats are removed (only a hand-made list can hold them).
  EXPECT_EQ(group_transfers(std::vector<Transfer>{{0, 3, 0, 4}, {0, 3, 0, 4}}),
            (std::vector<PendingGroup>{{0, 0, 4, {3}}}));
}

// Two groups conflict when any tile appears in both, as source or destination in either; e.g. {0,
// {1, 2}} and {2, {3}} share tile 2. An empty destination list still has its source.
TEST(Conflict, SharedTileInAnyRole) {
  struct Case {
    std::uint16_t left;
    std::vector<std::uint16_t> left_destinations;
    std::uint16_t right;
    std::vector<std::uint16_t> right_destinations;
    bool conflict;
  };
  const Case cases[] = {
      {0, {1}, 0, {2}, true},           {0, {1, 2}, 2, {3}, true},  {3, {4}, 0, {1, 3}, true},
      {0, {1, 5, 9}, 2, {4, 9}, true},  {0, {1, 2}, 3, {4}, false}, {0, {}, 1, {}, false},
      {0, {2, 4, 6}, 1, {3, 5, 7}, false},
      // Lists out of order are searched, not assumed sorted.
      {0, {5, 1}, 1, {}, true},         {0, {9, 3}, 2, {4, 3}, true},  {0, {9, 3}, 2, {4, 8}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_groups_conflict(c.left, c.left_destinations, c.right, c.right_destinations), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right, c.right_destinations, c.left, c.left_destinations), c.conflict);
  }
}

// The colouring as the rule states it: all pairs, a full scan per step.
std::vector<std::size_t> naive_dsatur(const std::vector<PendingGroup>& groups) {
  // Conflicts are built over all ordered pairs. Each step then colours the uncoloured group with
  // the largest key and gives it the smallest colour not used by a coloured neighbour.
  const std::size_t n = groups.size();
  std::vector<std::set<std::size_t>> adjacency(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations, groups[j].source,
                                             groups[j].destinations)) {
        adjacency[i].insert(j);
      }
    }
  }
  std::vector<std::optional<std::size_t>> colors(n);
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t, int, long long> best_key{};
    for (std::size_t g = 0; g < n; ++g) {
      if (colors[g]) continue;
      std::set<std::size_t> seen;
      for (std::size_t m : adjacency[g]) {
        if (colors[m]) seen.insert(*colors[m]);
      }
      // The key is: distinct neighbour colours, then neighbour count, then smaller source, then
      // smaller tensor; negation makes the smaller id the larger key, and long long holds the
      // negated tensor id.
      std::tuple<std::size_t, std::size_t, int, long long> key{seen.size(), adjacency[g].size(), -groups[g].source,
                                                               -static_cast<long long>(groups[g].tensor)};
      // >= lets a later group replace an earlier one on a full tie, so the later index wins.
      if (!best || key >= best_key) {
        best = g;
        best_key = key;
      }
    }
    std::set<std::size_t> unavailable;
    for (std::size_t m : adjacency[*best]) {
      if (colors[m]) unavailable.insert(*colors[m]);
    }
    std::size_t color = 0;
    while (unavailable.contains(color)) ++color;
    colors[*best] = color;
  }
  std::vector<std::size_t> out;
  for (const auto& c : colors) out.push_back(*c);
  return out;
}

// Each pair here conflicts through a shared tile. Equal keys give colour 0 to the later group;
// otherwise the smaller tensor and then the smaller source take colour 0.
TEST(Coloring, TieRules) {
  // Equal keys: the later group wins colour 0.
  EXPECT_EQ(color_exchange_groups(std::vector<PendingGroup>{{0, 0, 64, {1}}, {0, 0, 32, {2}}}),
            (std::vector<std::size_t>{1, 0}));
  // Smaller tensor, then smaller source.
  EXPECT_EQ(color_exchange_groups(std::vector<PendingGroup>{{0, 1, 64, {1}}, {0, 0, 32, {2}}}),
            (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(color_exchange_groups(std::vector<PendingGroup>{{2, 0, 64, {1}}, {1, 0, 32, {2}}}),
            (std::vector<std::size_t>{1, 0}));
  // Non-conflicting groups share colour 0; three sends from one tile take 0, 1, 2.
  EXPECT_EQ(color_exchange_groups(std::vector<PendingGroup>{{0, 0, 4, {1}}, {2, 1, 4, {3}}}),
            (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(color_exchange_groups(std::vector<PendingGroup>{{0, 0, 4, {1}}, {0, 1, 4, {2}}, {0, 2, 4, {3}}}),
            (std::vector<std::size_t>{0, 1, 2}));
  // The worked example: equal saturation and degree, the smaller source wins.
  EXPECT_EQ(color_exchange_groups(std::vector<PendingGroup>{{0, 0, 64, {1, 2}}, {1, 1, 32, {0}}}),
            (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(color_exchange_groups({}).empty());
}

TEST(Coloring, MatchesTheRuleOnRandomGroups) {
  std::mt19937 random(7);
  // Random groups are shaped like group_transfers output: sorted, distinct destinations that
  // exclude the source, and no empty list; the fixed seed makes every run the same.
  for (int round = 0; round < 300; ++round) {
    const std::size_t count = random() % 40;
    const std::uint16_t tiles = static_cast<std::uint16_t>(2 + random() % 30);
    std::vector<PendingGroup> groups;
    for (std::size_t g = 0; g < count; ++g) {
      PendingGroup group{static_cast<std::uint16_t>(random() % tiles), random() % 4, 4, {}};
      const std::size_t fan = 1 + random() % 3;
      for (std::size_t d = 0; d < fan; ++d) {
        const auto tile = static_cast<std::uint16_t>(random() % tiles);
        if (tile != group.source) group.destinations.push_back(tile);
      }
      if (group.destinations.empty()) continue;
      std::sort(group.destinations.begin(), group.destinations.end());
      group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                               group.destinations.end());
      groups.push_back(group);
    }
    const std::vector<std::size_t> colors = color_exchange_groups(groups);
    // Beyond matching the rule, no two conflicting groups may share a colour.
    ASSERT_EQ(colors, naive_dsatur(groups)) << "round " << round;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      for (std::size_t j = i + 1; j < groups.size(); ++j) {
        if (colors[i] == colors[j]) {
          EXPECT_FALSE(exchange_groups_conflict(groups[i].source, groups[i].destinations, groups[j].source,
                                                groups[j].destinations));
        }
      }
    }
  }
}

// Checks what every lowering must hold against the schedule it came from.
void expect_sound_lowering(const Schedule& schedule, const std::vector<LoweredExchangePhase>& lowered,
                           const ex::Topology& topology) {
  // lowered has one entry per exchange phase, empty ones included.
  std::size_t exchange_phases = 0;
  for (const Phase& phase : schedule.phases) exchange_phases += std::holds_alternative<ExchangePhase>(phase) ? 1 : 0;
  ASSERT_EQ(lowered.size(), exchange_phases);
  for (const LoweredExchangePhase& phase : lowered) {
    const auto& transfers = std::get<ExchangePhase>(schedule.phases.at(phase.phase)).transfers;
    const std::vector<PendingGroup> pending = group_transfers(transfers);
    const std::vector<std::size_t> colors = color_exchange_groups(pending);
    // A phase without epochs must have had no transfers; any other phase must have exactly one
    // epoch and one launch.
    if (phase.epochs.empty()) {
      EXPECT_TRUE(transfers.empty());
      continue;
    }
    ASSERT_EQ(phase.epochs.size(), 1U);
    const LoweredExchangeEpoch& epoch = phase.epochs[0];
    EXPECT_EQ(epoch.cost, phase.cost);
    EXPECT_EQ(phase.cost.launches, 1U);
    // Each pending group is emitted exactly once.
    ASSERT_EQ(epoch.groups.size(), pending.size());

    std::uint64_t payload = 0;
    std::set<std::uint16_t> tiles;
    for (const LoweredExchangeGroup& group : epoch.groups) {
      payload += group.bytes / 4;
      tiles.insert(group.source_tile);
      tiles.insert(group.destination_tiles.begin(), group.destination_tiles.end());
      EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
      ASSERT_EQ(group.receivers.size(), group.destination_tiles.size());

      // Send and receive meet: each receiver waits for the send's cycle plus the route time.
      std::uint32_t send_cycle = 0;
      std::size_t send_index = 1;
      while ((group.sender[send_index] & 0xf8000000) != 0x78000000) {
        send_cycle += ex::instruction_advance(group.sender[send_index]);
        ++send_index;
      }
      const std::uint16_t source_physical = topology.physical(group.source_tile);
      for (std::size_t d = 0; d < group.receivers.size(); ++d) {
        const Row& row = group.receivers[d];
        const std::uint16_t destination_physical = topology.physical(group.destination_tiles[d]);
        EXPECT_EQ(row[0], ex::kRowEntryWord);
        // Receiver word 1 holds the source's physical tile in its low 13 bits. Its advance minus
        // one must equal the send cycle plus the route time to the destination's multiplexer.
        EXPECT_EQ(row[1] & 0x1fff, source_physical);
        EXPECT_EQ(static_cast<std::int64_t>(ex::instruction_advance(row[1])) - 1,
                  static_cast<std::int64_t>(send_cycle) + ex::time_to_mux(source_physical, destination_physical));
        // The receive window is the destination's staging buffer of this phase.
        const auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return (w & 0xfc000000) == 0x60000000; });
        ASSERT_NE(pic, row.end());
        const std::uint32_t address = 0x50000 + (*pic & 0x1fff) * 4;
        const auto staged = std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
          const auto* s = std::get_if<ExchangeStaging>(&a.kind);
          return a.tensor == group.tensor && a.tile == group.destination_tiles[d] && s != nullptr && s->phase == phase.phase;
        });
        ASSERT_NE(staged, schedule.allocations.end());
        EXPECT_EQ(address, staged->address);
      }
      // The send reads from an allocation of the tensor on the sending tile.
      const std::uint32_t source_address = (group.sender[send_index] >> 3 & 0x3ffff) * 4;
      EXPECT_TRUE(std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
        return a.tensor == group.tensor && a.tile == group.source_tile && a.address == source_address;
      }));
    }
    EXPECT_EQ(phase.cost.payload_words, payload);

    // Groups of one colour run together and never conflict.
    std::map<std::tuple<std::uint16_t, TensorId, std::uint32_t>, std::size_t> color_of;
    for (std::size_t g = 0; g < pending.size(); ++g) color_of[{pending[g].source, pending[g].tensor, pending[g].bytes}] = colors[g];
    std::set<std::size_t> finished_colors;
    std::optional<std::size_t> current;
    // Once the groups move past a colour, that colour may not appear again: each colour class is
    // one contiguous slot.
    for (std::size_t i = 0; i < epoch.groups.size(); ++i) {
      const LoweredExchangeGroup& group = epoch.groups[i];
      const std::size_t color = color_of.at({group.source_tile, group.tensor, group.bytes});
      if (current != color) {
        if (current) finished_colors.insert(*current);
        EXPECT_FALSE(finished_colors.contains(color)) << "slot split";
        current = color;
      }
      for (std::size_t j = 0; j < i; ++j) {
        const LoweredExchangeGroup& other = epoch.groups[j];
        if (color_of.at({other.source_tile, other.tensor, other.bytes}) == color) {
          EXPECT_FALSE(exchange_groups_conflict(group.source_tile, group.destination_tiles, other.source_tile,
                                                other.destination_tiles));
        }
      }
    }

    // Every program starts and ends as a program does and spans exactly the horizon.
    std::set<std::uint16_t> program_tiles;
    // Programs exist for exactly the tiles that some group touches, and each runs from the entry
    // word to the return word over exactly the phase's estimated cycles.
    for (const auto& [tile, program] : epoch.tile_rows) program_tiles.insert(tile);
    EXPECT_EQ(program_tiles, tiles);
    for (const auto& [tile, program] : epoch.tile_rows) {
      ASSERT_GE(program.size(), 2U);
      EXPECT_EQ(program.front(), ex::kRowEntryWord);
      EXPECT_EQ(program.back(), ex::kRowReturnWord);
      EXPECT_EQ(ex::plan_event_cycles(program), phase.cost.estimated_cycles) << "tile " << tile;
    }
  }
}

TEST(LoweringProperties, EncoderAtManyTileCounts) {
  // The encoder graph is compiled at tile counts from 1 to the full 1472. Lowering must not change
  // the schedule, must repeat identically, and must serialize to identical JSON.
  const Graph graph = encoder_graph(EncoderConfig{});
  for (std::uint16_t tiles : {1, 2, 3, 7, 16, 33, 64, 1472}) {
    CompilerOptions options;
    options.tile_count = tiles;
    const Schedule schedule = compile(graph, options);
    const Schedule copy = schedule;
    const auto lowered = schedule.lower_exchanges(c600());
    EXPECT_EQ(schedule, copy);
    expect_sound_lowering(schedule, lowered, c600());
    const auto again = schedule.lower_exchanges(c600());
    EXPECT_EQ(again, lowered);
    nlohmann::json first = nlohmann::json::array();
    nlohmann::json second = nlohmann::json::array();
    for (const auto& phase : lowered) first.push_back(to_json_value(phase));
    for (const auto& phase : again) second.push_back(to_json_value(phase));
    EXPECT_EQ(first.dump(2), second.dump(2));
  }
}

// A random exchange schedule whose sources hold their tensors at home or receive them in
// the same phase from a home tile.
Schedule random_schedule(std::mt19937& random) {
  // Sources are always home tiles, so there is no forwarding and no cycle. Each (destination,
  // tensor) is targeted once per phase, staging addresses on a tile advance by 0x200, and a
  // compute phase follows every exchange phase.
  const auto tiles = static_cast<std::uint16_t>(4 + random() % 60);
  const std::size_t tensors = 1 + random() % 6;
  Schedule schedule;
  schedule.tile_count = tiles;
  std::vector<std::set<std::uint16_t>> homes(tensors);
  for (std::size_t t = 0; t < tensors; ++t) {
    const std::size_t count = 1 + random() % 3;
    for (std::size_t i = 0; i < count; ++i) homes[t].insert(static_cast<std::uint16_t>(random() % tiles));
    for (std::uint16_t tile : homes[t]) {
      schedule.allocations.push_back(home(t, tile, static_cast<std::uint32_t>(0x58000 + t * 0x400)));
    }
  }
  const std::size_t phases = 1 + random() % 3;
  for (std::size_t p = 0; p < phases; ++p) {
    const std::size_t index = schedule.phases.size();
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint16_t, TensorId>> targets;
    std::map<std::uint16_t, std::uint32_t> staging_cursor;
    const std::size_t moves = random() % 10;
    for (std::size_t m = 0; m < moves; ++m) {
      const TensorId tensor = random() % tensors;
      std::vector<std::uint16_t> sources(homes[tensor].begin(), homes[tensor].end());
      const std::uint16_t source = sources[random() % sources.size()];
      const auto destination = static_cast<std::uint16_t>(random() % tiles);
      // Skips self-sends and repeated targets, which would be refused as invalid or as multiple
      // sends.
      if (destination == source || !targets.insert({destination, tensor}).second) continue;
      // The size depends only on the tensor, so all sends of a tensor share it: tensor 0 gets 4
      // bytes and tensor 1 gets 4 * (1 + 7) = 32.
      const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(1 + (tensor * 7) % 70);
      transfers.push_back({source, destination, tensor, bytes});
      std::uint32_t& cursor = staging_cursor[destination];
      schedule.allocations.push_back(staging(tensor, destination, 0x50000 + cursor, index));
      cursor += 0x200;
    }
    schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
    schedule.phases.emplace_back(ComputePhase{p, {}});
  }
  return schedule;
}

TEST(LoweringProperties, RandomSchedules) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    const Schedule schedule = random_schedule(random);
    std::vector<LoweredExchangePhase> lowered;
    // Every random schedule must lower without throwing, pass the soundness checks and give the
    // same result twice.
    ASSERT_NO_THROW(lowered = schedule.lower_exchanges(c600())) << "round " << round;
    expect_sound_lowering(schedule, lowered, c600());
    EXPECT_EQ(schedule.lower_exchanges(c600()), lowered);
  }
}

// The lowering written out step by step from its rules, with plain containers and linear
// look-ups, as an independent check of the indexed implementation.
std::vector<LoweredExchangePhase> literal_lowering(const Schedule& schedule, const ex::Topology& topology) {
  // Coverage is checked first, before any phase's transfers.
  if (topology.tile_count() < schedule.tile_count) throw CompileError::graph("exchange topology has too few tiles");
  std::vector<LoweredExchangePhase> lowered;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* phase = std::get_if<ExchangePhase>(&schedule.phases[p]);
    if (phase == nullptr) continue;
    // Transfer checks run before grouping, so invalid or multiple-send errors come ahead of every
    // later refusal.
    validate_transfers(phase->transfers);
    std::vector<PendingGroup> groups;
    for (const Transfer& t : phase->transfers) {
      auto same = std::ranges::find_if(groups, [&](const PendingGroup& g) {
        return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
      });
      if (same != groups.end()) {
        same->destinations.push_back(t.destination_tile);
      } else {
        groups.push_back({t.source_tile, t.tensor, t.bytes, {t.destination_tile}});
      }
    }
    for (PendingGroup& g : groups) {
      std::ranges::sort(g.destinations);
      g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()), g.destinations.end());
    }
    const std::vector<std::size_t> colors = naive_dsatur(groups);
    const std::size_t color_count = colors.empty() ? 0 : *std::ranges::max_element(colors) + 1;
    // Classes are indexed by colour, so the slot search below tries lower colours first.
    std::vector<std::vector<PendingGroup>> classes(color_count);
    for (std::size_t g = 0; g < groups.size(); ++g) classes[colors[g]].push_back(groups[g]);

    // Earlier live staging is a buffer from an earlier phase whose range covers p, i.e. live_from
    // <= p < live_until.
    auto is_earlier_live = [&](const Allocation& a) {
      const auto* s = std::get_if<ExchangeStaging>(&a.kind);
      return s != nullptr && s->phase < p && a.live_from <= p && p < a.live_until;
    };
    auto is_same_phase = [&](const Allocation& a) {
      const auto* s = std::get_if<ExchangeStaging>(&a.kind);
      return s != nullptr && s->phase == p;
    };
    auto is_home = [](const Allocation& a) { return std::holds_alternative<Home>(a.kind); };
    // Before the phase, a tensor is on a tile if it has any home there, whatever the home's live
    // range, or an earlier live staging buffer.
    std::set<std::pair<TensorId, std::uint16_t>> available;
    for (const Allocation& a : schedule.allocations) {
      if (is_home(a) || is_earlier_live(a)) available.insert({a.tensor, a.tile});
    }
    const auto before = available;
    std::vector<std::vector<PendingGroup>> slots;
    // Repeatedly takes the first remaining class whose every source holds its tensor, then marks
    // its destinations as holding it; if no class qualifies, the staging dependencies are cyclic.
    while (!classes.empty()) {
      auto ready = std::ranges::find_if(classes, [&](const std::vector<PendingGroup>& c) {
        return std::ranges::all_of(c, [&](const PendingGroup& g) { return available.contains({g.tensor, g.source}); });
      });
      if (ready == classes.end()) throw CompileError::graph("exchange staging dependencies contain a cycle");
      for (const PendingGroup& g : *ready) {
        for (std::uint16_t d : g.destinations) available.insert({g.tensor, d});
      }
      slots.push_back(std::move(*ready));
      classes.erase(ready);
    }

    LoweredExchangePhase out{p, {}, {}};
    out.cost.launches = slots.empty() ? 0 : 1;
    std::vector<LoweredExchangeGroup> emitted;
    std::map<std::uint16_t, ex::PlanProgramBuilder> builders;
    std::uint32_t horizon = 0;
    std::uint64_t payload = 0;
    try {
      for (const auto& slot : slots) {
        // The first slot starts at cycle 0 and each later one a cycle past the previous horizon,
        // e.g. a horizon of 144 gives an offset of 145.
        const std::uint32_t offset = horizon == 0 ? 0 : horizon + 1;
        std::uint32_t slot_horizon = horizon;
        for (const PendingGroup& g : slot) {
          // This size check runs during planning, so a cycle error is reported ahead of a size
          // that is not whole words.
          if (g.bytes == 0 || g.bytes % 4 != 0) {
            throw CompileError::graph("tensor " + std::to_string(g.tensor) + " exchange size is not whole words");
          }
          // Returns the first matching allocation in schedule order, so the order of allocations
          // decides between equal candidates.
          auto first = [&](std::uint16_t tile, auto&& match) -> const Allocation* {
            for (const Allocation& a : schedule.allocations) {
              if (a.tensor == g.tensor && a.tile == tile && match(a)) return &a;
            }
            return nullptr;
          };
          const Allocation* source = nullptr;
          // The before-phase state decides the priority: data already on the tile prefers what was
          // there, and otherwise the buffer filled in this phase.
          if (before.contains({g.tensor, g.source})) {
            source = first(g.source, is_earlier_live);
            if (source == nullptr) source = first(g.source, is_home);
            if (source == nullptr) source = first(g.source, is_same_phase);
          } else {
            source = first(g.source, is_same_phase);
            if (source == nullptr) source = first(g.source, is_earlier_live);
            if (source == nullptr) source = first(g.source, is_home);
          }
          // A source with no allocation at all is a Memory error, like a missing staging buffer.
          if (source == nullptr) {
            throw CompileError::memory("missing source allocation for tensor " + std::to_string(g.tensor) +
                                       " on tile " + std::to_string(g.source));
          }
          std::vector<std::uint32_t> addresses;
          for (std::uint16_t d : g.destinations) {
            const Allocation* staged = first(d, is_same_phase);
            if (staged == nullptr) {
              throw CompileError::memory("missing staging allocation for tensor " + std::to_string(g.tensor) +
                                         " on tile " + std::to_string(d));
            }
            addresses.push_back(staged->address);
          }
          LoweredExchangeGroup group{g.source, g.destinations, g.tensor, g.bytes, ExchangeAddressing::Absolute, {}, {}};
          // Only a single-destination group in the first slot uses the point-to-point plan;
          // everything else goes through multicast with the slot offset.
          if (g.destinations.size() == 1 && offset == 0) {
            const ex::Plan point = topology.point_to_point(g.source, g.destinations[0], g.bytes / 4);
            group.sender = point.sender;
            group.receivers.push_back(ex::finalize_point_receiver(point.receiver, topology.physical(g.source)));
          } else {
            ex::MulticastPlan plan = topology.multicast(g.source, g.destinations, g.bytes / 4, offset);
            group.sender = plan.sender;
            group.receivers = plan.receivers;
          }
          ex::patch_sender_address(group.sender, source->address);
          for (std::size_t d = 0; d < group.receivers.size(); ++d) ex::patch_receiver_address(group.receivers[d], addresses[d]);
          // Rows go to each tile's builder in slot and group order; the map keeps tiles ascending.
          builders[g.source].append_scheduled_row(group.sender);
          for (std::size_t d = 0; d < group.receivers.size(); ++d) {
            builders[g.destinations[d]].append_scheduled_row(group.receivers[d]);
          }
          // A slot ends at the last event of any of its rows.
          slot_horizon = std::max(slot_horizon, ex::plan_event_cycles(group.sender));
          for (const Row& row : group.receivers) slot_horizon = std::max(slot_horizon, ex::plan_event_cycles(row));
          payload += g.bytes / 4;
          emitted.push_back(std::move(group));
        }
        horizon = slot_horizon;
      }
      std::map<std::uint16_t, Words> tile_rows;
      // Every builder is finished at the same final horizon, so all programs span the same cycles.
      for (auto& [tile, builder] : builders) tile_rows[tile] = std::move(builder).finish(horizon);
      out.cost.estimated_cycles = horizon;
      out.cost.payload_words = payload;
      // A phase without groups still appears in the result, but without an epoch.
      if (!emitted.empty()) out.epochs.push_back({std::move(emitted), TilePrograms(tile_rows.begin(), tile_rows.end()), out.cost});
    } catch (const ex::ExchangeError& error) {
      // Only planner errors are wrapped as the Exchange kind; the CompileErrors thrown above pass
      // through unchanged.
      throw CompileError::exchange(error);
    }
    lowered.push_back(std::move(out));
  }
  return lowered;
}

// Schedules with forwarding, staging buffers of earlier phases, missing or unencodable
// allocations and odd sizes, so that every branch of the rules is reached.
Schedule untidy_schedule(std::mt19937& random) {
  Schedule schedule;
  // Homes get random addresses and live ranges. Transfers sometimes draw an arbitrary source, a
  // self-send, a repeated target, a 6-byte size, a missing staging buffer or a staging address of
  // 0x58000, so that each kind of refusal can occur.
  schedule.tile_count = static_cast<std::uint16_t>(3 + random() % 10);
  const auto tile = [&] { return static_cast<std::uint16_t>(random() % schedule.tile_count); };
  const std::size_t tensors = 1 + random() % 4;
  const std::size_t phases = 1 + random() % 4;
  // Where each tensor has been placed so far; sources are mostly drawn from here.
  std::vector<std::vector<std::uint16_t>> holders(tensors);
  for (std::size_t t = 0; t < tensors; ++t) {
    for (std::size_t i = 1 + random() % 2; i > 0; --i) {
      holders[t].push_back(tile());
      schedule.allocations.push_back(home(t, holders[t].back(),
                                          static_cast<std::uint32_t>(0x58000 + 0x100 * (random() % 8)),
                                          random() % 3, random() % 6));
    }
  }
  for (std::size_t p = 0; p < phases; ++p) {
    // An optional compute phase shifts the exchange phase's index, which its staging allocations
    // record.
    if (random() % 3 == 0) schedule.phases.emplace_back(ComputePhase{p, {}});
    const std::size_t index = schedule.phases.size();
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint16_t, TensorId>> targets;
    for (std::size_t m = random() % 8; m > 0; --m) {
      const TensorId tensor = random() % tensors;
      // One source in five is any tile, which may hold nothing and so cause a cycle or a missing
      // source.
      const std::uint16_t source = random() % 5 == 0 ? tile() : holders[tensor][random() % holders[tensor].size()];
      const Transfer transfer{source, tile(), tensor,
                              random() % 60 == 0 ? 6U : static_cast<std::uint32_t>(4 * (1 + random() % 3))};
      if (transfer.source_tile == transfer.destination_tile && random() % 30 != 0) continue;
      if (!targets.insert({transfer.destination_tile, tensor}).second && random() % 30 != 0) continue;
      transfers.push_back(transfer);
      // The destination counts as a holder even when its staging buffer is left out, so later
      // sources can point at data that never lands.
      holders[tensor].push_back(transfer.destination_tile);
      if (random() % 30 != 0) {
        const std::uint32_t address =
            random() % 60 == 0 ? 0x58000 : static_cast<std::uint32_t>(0x50000 + 0x100 * (random() % 16));
        schedule.allocations.push_back(
            staging(tensor, transfer.destination_tile, address, index, index + random() % 4));
      }
    }
    schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
  }
  // Shuffling varies which allocation the first-match lookups find.
  std::ranges::shuffle(schedule.allocations, random);
  return schedule;
}

TEST(LoweringProperties, AgreesWithTheLiteralRules) {
  std::mt19937 random(5);
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 3000; ++round) {
    const Schedule schedule = untidy_schedule(random);
    std::string expected;
    std::vector<LoweredExchangePhase> literal;
    try {
      literal = literal_lowering(schedule, c600());
    } catch (const CompileError& error) {
      expected = error.what();
    }
    std::string actual;
    std::vector<LoweredExchangePhase> lowered;
    try {
      lowered = schedule.lower_exchanges(c600());
    } catch (const CompileError& error) {
      actual = error.what();
    }
    // Both the error text and the lowered result must match the literal rules in every round.
    ASSERT_EQ(actual, expected) << "round " << round;
    ASSERT_EQ(lowered, literal) << "round " << round;
    // Cutting at " for tensor" gathers the missing-staging messages under one key whatever tensor
    // and tile they name; a success leaves expected empty, so all successes share one key.
    ++outcomes[expected.substr(0, expected.find(" for tensor"))];
    for (const LoweredExchangePhase& phase : lowered) {
      const auto& transfers = std::get<ExchangePhase>(schedule.phases[phase.phase]).transfers;
      const std::vector<std::size_t> colors = color_exchange_groups(group_transfers(transfers));
      // A group with colour 1 means the phase needed more than one slot.
      if (std::ranges::count(colors, 1U) != 0) ++outcomes["several slots"];
      // A group whose source received the tensor in this phase forwards it.
      for (const Transfer& t : transfers) {
        // A transfer forwards when another transfer of the same phase delivers its tensor to its
        // source tile.
        if (std::ranges::any_of(transfers, [&](const Transfer& u) {
              return u.destination_tile == t.source_tile && u.tensor == t.tensor;
            })) {
          ++outcomes["forwarding"];
          break;
        }
      }
    }
  }
  // Successes and each kind of refusal all occur.
  EXPECT_GT(outcomes[""], 100);
  EXPECT_GT(outcomes["invalid graph: exchange staging dependencies contain a cycle"], 10);
  EXPECT_GT(outcomes["SRAM allocation failed: missing staging allocation"], 10);
  EXPECT_GT(outcomes["invalid graph: invalid exchange transfer"], 10);
  EXPECT_GT(outcomes["several slots"], 100);
  EXPECT_GT(outcomes["forwarding"], 20);
  // Counts confirm the generator reaches each outcome, including the planner refusing 0x58000 as a
  // staging address.
  EXPECT_GT(outcomes["exchange lowering failed: tile address 0x58000 is not encodable"], 10);
}

}  // namespace
