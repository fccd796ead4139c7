/*
 * Unit-tests the run-diagnostic steps that follow loading: binding lookup, the release, the
 * completion wait with the state picture it logs on time-out, and the reading of result words.
 * These steps are called in-process against the simulator that sim::reset returns. The fixture
 * resets that simulator for each test, silences logs and fails any test that leaves a protocol
 * violation recorded. open() clears the trace, so events come only from the step under test. Tests
 * seed context states and tile memory, then compare register writes, read offsets, sleeps, log
 * records and the instructions each tile executed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipu-driver/device.hpp"
#include "ipu-driver/tile_debug.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-sim/simulator.hpp"
#include "testing/expect_error.hpp"
#include "testing/log_capture.hpp"
#include "tarvex/diagnostic.hpp"

// The steps of run-diagnostic after loading, against the simulated device in-process.
namespace {

namespace sim = testing_support::sim;
using ipu::driver::Device;
using ipu::driver::tile_debug_offset;
using ipu::package::Application;
using ipu::package::Binding;
using ipu::package::EntryPoint;
using ipu::package::RegionSlice;
using ipu::package::TileImage;
using Kind = sim::Event::Kind;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using namespace std::chrono_literals;

// The message of the error `action` throws; a test failure when it throws none.
std::string message_of(const std::function<void()>& action) {
  return testing_support::error_of<ipu::platform::Error>(action).message();
}

// Result lines that `action` prints.
std::string printed_by(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  try {
    action();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// A slice of tile and address with a zero third field; the default size of 4 bytes is the only one
// the diagnostic reads accept, as the result tests show.
RegionSlice word(std::uint32_t tile, std::uint32_t address, std::uint64_t size = 4) {
  return {tile, address, 0, size};
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  // Every binding is typed u32, with a one-element list holding the slice count.
  return {std::move(name), "u32", {static_cast<std::uint32_t>(slices.size())}, std::move(slices)};
}

// Every tile image has zero fields. The input and weight bindings exist so that lookups by their
// names can be shown to ignore them. The entry point's third field, 3, is the credit count that
// the release writes to 0x3030.
Application package(std::vector<std::uint32_t> tiles, std::vector<Binding> outputs) {
  Application app;
  for (const std::uint32_t tile : tiles) app.tiles.push_back(TileImage{tile, 0, 0, 0, {}});
  app.outputs = std::move(outputs);
  app.inputs = {binding("samples", {word(5, 0x4c300)})};
  app.weights = {binding("scale", {word(5, 0x4c400)})};
  app.entry_points = {EntryPoint{"main", 0x10, 3}};
  return app;
}

// Completion on tile 5 at 0x4c100; three result words on tiles 5, 700 and 1.
Application diagnostic_package() {
  return package({1, 5, 700}, {binding("completion", {word(5, 0x4c100)}),
                               binding("result", {word(5, 0x4c200), word(700, 0x4c204), word(1, 0x50000)})});
}

// Register 0 of a tile's debug window holds the context state. The window offsets in the
// expectations below follow 0x30000 + tile * 0x40 + register * 4, so tile 5 gives 0x30140.
constexpr std::uint32_t state_register(std::uint16_t tile) { return tile_debug_offset(tile, 0); }

class DiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is kept rather than the reference because restart() swaps in a fresh simulator
    // in the middle of a test.
    sim_ = &sim::reset();
    testing_support::quiet_logs();
  }
  void TearDown() override { EXPECT_EQ(sim_->violations(), std::vector<std::string>{}); }

  sim::Simulator& sim() { return *sim_; }
  // A fresh device for the next case of a table.
  void restart() { sim_ = &sim::reset(); }
  // Clearing the trace after the open drops the open, map and ID requests, so the expectations see
  // only the step under test; the unmap and close come later, from the Device's destructor.
  Device open() {
    Device device = Device::open("/dev/ipu0");
    sim().clear_trace();
    return device;
  }
  // Context 0 of `tile` stopped in state 3 with `value` at `address`: what a finished
  // application leaves.
  void finished(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
    sim().tile(tile).contexts[0].state = 3;
    sim().tile(tile).memory.set_word(address, value);
  }
  // Runs the completion wait of `app` on a freshly opened device: its error and the records it logged.
  std::pair<std::string, std::vector<nlohmann::json>> wait(const Application& app) {
    // The Device is destroyed when wait returns, so its unmap and close follow the wait's own
    // events in the trace.
    const Device device = open();
    const testing_support::LogCapture logs("tarvex=trace,off");
    // message_of fails the test when nothing is thrown, so wait serves only runs that must fail; a
    // successful wait is called directly instead.
    std::string error = message_of([&] { tarvex::wait_for_completion(device, app, tarvex::completion_slice(app)); });
    return {std::move(error), logs.records()};
  }
  std::vector<std::uint32_t> read_offsets() const {
    std::vector<std::uint32_t> out;
    for (const auto& event : sim_->events())
      if (event.kind == Kind::Read) out.push_back(event.offset);
    return out;
  }

  sim::Simulator* sim_ = nullptr;
};

// ---- choices made before the device is touched --------------------------------------------

TEST_F(DiagnosticTest, OnlyOutputBindingsAreFound) {
  Application app = diagnostic_package();
  app.outputs.push_back(binding("result", {word(1, 0x4c000)}));
  // The first output named "result" wins over the later duplicate. Names match exactly, so case
  // and a trailing space matter, and inputs and weights are never found.
  EXPECT_EQ(tarvex::find_output_binding(app, "result"), 1u);
  EXPECT_EQ(tarvex::find_output_binding(app, "completion"), 0u);
  for (const char* name : {"samples", "scale", "Result", "result "})
    EXPECT_EQ(message_of([&] { tarvex::find_output_binding(app, name); }), std::string("unknown output binding ") + name);
}

TEST_F(DiagnosticTest, WithoutSliceValuesEverySliceIsSelectedInOrder) {
  const Binding result = diagnostic_package().outputs[1];
  // An explicit list is returned as it stands, with repeats and even index 9, beyond the three
  // slices; the range is checked only when the words are printed.
  EXPECT_EQ(tarvex::selected_slices(result, {}), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(tarvex::selected_slices(result, {2, 0, 2, 9}), (std::vector<std::uint64_t>{2, 0, 2, 9}));
  EXPECT_EQ(tarvex::selected_slices(binding("empty", {}), {}), std::vector<std::uint64_t>{});
}

// ---- release ---------------------------------------------------------------------------------

TEST_F(DiagnosticTest, ReleaseArmsTilesThenWritesCreditsAndMarks) {
  const std::vector<std::uint16_t> tiles{7, 3, 7};
  // Each loop case begins on a fresh device, so the preset register and the writes of one case do
  // not carry into the next.
  for (const std::uint32_t syncs : {0u, 5u}) {
    restart();
    sim().tile(3).registers[5] = 0x1;
    const Device device = open();
    // Tile 3's register 5 already holds 0x1 and is written as 0x21, so the break bit 0x20 is added
    // to what is read. Tile 7 is armed twice because repeats are not removed, and credits are
    // written even when there are 0.
    tarvex::release_diagnostic(device, EntryPoint{"main", 0, syncs}, tiles);
    // The break-on-sync bit of each tile (repeats too), 0x3044, the credits (0 as well), mark 1.
    EXPECT_EQ(sim().writes(),
              (Writes{{0x301d4, 0x20}, {0x300d4, 0x21}, {0x301d4, 0x20}, {0x3044, 0x800}, {0x3030, syncs}, {0x302c, 1}}));
  }
}

// ---- completion --------------------------------------------------------------------------------

TEST_F(DiagnosticTest, CompletedAtTheFirstReadNeverSleeps) {
  finished(5, 0x4c100, 1);
  const Device device = open();
  const Application app = diagnostic_package();
  tarvex::wait_for_completion(device, app, tarvex::completion_slice(app));
  EXPECT_EQ(sim().trace({Kind::Sleep}), std::vector<std::string>{});
  // The first read is the completion tile's state, 3 here, so the wait goes on without sleeping;
  // registers 1 and 6 of tile 5 are never written.
  EXPECT_EQ(sim().trace().front(), "read 0x30140 = 0x3");
  // The stopped context is read as it is: neither stopped nor resumed.
  for (const auto& [offset, value] : sim().writes()) {
    EXPECT_NE(offset, tile_debug_offset(5, 1));
    EXPECT_NE(offset, tile_debug_offset(5, 6));
  }
}

TEST_F(DiagnosticTest, CompletionWordOtherThanOneIsATrap) {
  for (const std::uint32_t value : {0u, 2u, 0xffffffffu}) {
    restart();
    finished(5, 0x4c100, value);
    // Only the value 1 counts as completion; 0, 2 and all-ones each give the trap error.
    EXPECT_EQ(wait(diagnostic_package()).first, "coordinator trapped before storing completion") << value;
  }
}

TEST_F(DiagnosticTest, CompletionBindingIsTheFirstOutputNamedCompletionWithItsFirstSlice) {
  Application app = diagnostic_package();
  app.outputs[0].slices.push_back(word(700, 0x4c000));
  // Extra slices of the completion binding are ignored; only the first one is used.
  EXPECT_EQ(tarvex::completion_slice(app), word(5, 0x4c100));

  struct Case {
    const char* name;
    std::vector<Binding> outputs;
  };
  const Case cases[] = {
      {"none", {binding("result", {word(5, 0x4c200)})}},
      {"input only", {}},
      {"first has no slices", {binding("completion", {}), binding("completion", {word(5, 0x4c100)})}},
  };
  // The cases cover no output of that name, a match only among the inputs, and a first match
  // without slices even though a later one has a slice.
  for (const Case& c : cases) {
    Application missing = diagnostic_package();
    missing.outputs = c.outputs;
    missing.inputs.push_back(binding("completion", {word(5, 0x4c100)}));
    EXPECT_EQ(message_of([&] { tarvex::completion_slice(missing); }), "package has no completion binding") << c.name;
  }
}

TEST_F(DiagnosticTest, MissingCompletionBindingIsFoundOnlyAfterTheRelease) {
  Application app = diagnostic_package();
  // With the completion output removed, outputs[0] is "result", and the release still happens.
  app.outputs.erase(app.outputs.begin());
  const Device device = open();
  const std::vector<std::uint64_t> slices{0};
  const std::string out = printed_by([&] {
    EXPECT_EQ(message_of([&] { tarvex::run_loaded_diagnostic(device, app, app.entry_points[0], app.outputs[0], slices, {}); }),
              "package has no completion binding");
  });
  EXPECT_EQ(out, "");
  // No tiles are passed, so nothing is armed. The release writes are there, but not a single read
  // follows, because the missing binding is found before the wait starts.
  EXPECT_EQ(sim().writes(), (Writes{{0x3044, 0x800}, {0x3030, 3}, {0x302c, 1}}));
  EXPECT_EQ(read_offsets(), std::vector<std::uint32_t>{});
}

TEST_F(DiagnosticTest, StateTwoDoesNotEndTheWait) {
  // Context 0 runs, stops in state 2 after 3 ms and never reaches state 3.
  auto& context = sim().tile(5).contexts[0];
  context.state = 1;
  // The context is observed in state 2 once 3 ms have passed; state 2 never ends the wait.
  context.stops_at = sim().now() + 3ms;
  const auto [error, records] = wait(diagnostic_package());
  EXPECT_EQ(error, "diagnostic completion timed out");
  EXPECT_EQ(context.state, 2u);
  ASSERT_EQ(records.size(), 1u);
  // A state read, then a sleep of 100 us, until a read finds the 10 s deadline (taken just before
  // the first read) passed: with reads of 1 us, the read after 99010 sleeps is the last.
  const auto& events = sim().events();
  std::size_t polls = 0;
  // Events alternate between a state read and a sleep. Each poll takes 1 + 100 us, and the read
  // after sleep n starts at n * 101 us. After 99009 sleeps that is 9,999,909 us, still before the
  // deadline; after 99010 sleeps it is 10,000,010 us, at which point the wait ends.
  while (2 * polls + 1 < events.size() && events[2 * polls + 1].kind == Kind::Sleep) {
    ASSERT_EQ(events[2 * polls].offset, state_register(5));
    ASSERT_EQ(events[2 * polls + 1].microseconds, 100u);
    ++polls;
  }
  EXPECT_EQ(polls, 99010u);
  EXPECT_EQ(sim().trace({Kind::Sleep}).size(), polls);
  EXPECT_EQ(events[2 * polls].offset, state_register(5));
}

TEST_F(DiagnosticTest, DeadlineCountsAtOrAfterWithReadsThatCostNoTime) {
  // Only the sleeps move time: the read after the 100,000th sleep of 100 us comes exactly at the
  // deadline and ends the wait.
  sim().timing().register_access = 0ns;
  sim().tile(5).contexts[0].state = 1;
  const auto [error, records] = wait(diagnostic_package());
  EXPECT_EQ(error, "diagnostic completion timed out");
  const auto& events = sim().events();
  ASSERT_FALSE(events.empty());
  const auto first = events.front().at;
  std::size_t sleeps = 0;
  std::chrono::nanoseconds last_sleep{0};
  for (const auto& event : events) {
    if (event.kind != Kind::Sleep) continue;
    ++sleeps;
    last_sleep = event.at;
  }
  EXPECT_EQ(sleeps, 100000u);
  EXPECT_EQ(last_sleep - first, 10s);
}

// ---- the time-out picture --------------------------------------------------------------------

// Package tiles 1, 5 and 700 with contexts in mixed states; the rest inactive.
void mixed_states(sim::Simulator& sim) {
  // Seven contexts per tile are counted in rows, with states 0 to 3 in columns. Row 0 holds tile 1
  // in state 1, tile 5 in state 2 and tile 700 in state 1, giving [0, 2, 1, 0]. Row 6 holds only
  // tile 1's state 3, so the other two tiles count as state 0: [2, 0, 0, 1].
  auto& t1 = sim.tile(1).contexts;
  t1[0].state = 1;
  t1[1].state = 2;
  t1[6].state = 3;
  auto& t5 = sim.tile(5).contexts;
  t5[0].state = 2;
  t5[1].state = 2;
  sim.tile(700).contexts[0].state = 1;
}

// Sets the values that a stopped context's diagnostic record is built from.
void stop(sim::SimContext& context, std::uint32_t state, std::uint32_t program_counter,
          std::uint32_t worker_status = 0, std::uint32_t m1 = 0, std::uint32_t m15 = 0) {
  context.state = state;
  context.program_counter = program_counter;
  context.worker_status = worker_status;
  context.m[1] = m1;
  context.m[15] = m15;
}

// Stopped contexts of diagnostic tiles that are no package tiles.
void stopped_diagnostic_tiles(sim::Simulator& sim) {
  // Records come only from contexts 0 and 1 in state 2 or 3. Tile 32's running contexts and tile
  // 63's context 2 therefore give none.
  auto& t0 = sim.tile(0).contexts;
  stop(t0[0], 3, 1234);
  t0[1].state = 1;
  stop(sim.tile(2).contexts[1], 2, 4321, 0x57, 7, 9);
  auto& t32 = sim.tile(32).contexts;
  t32[0].state = 1;
  t32[1].state = 1;
  auto& t53 = sim.tile(53).contexts;
  stop(t53[0], 2, 0x4c010);
  stop(t53[1], 3, 0x4c800, 0x1f0, 0xffffffff, 0x80000000);
  sim.tile(63).contexts[2].state = 3;  // only contexts 0 and 1 are described
}

TEST_F(DiagnosticTest, StateCountsPerContextOverThePackageTilesInOrder) {
  mixed_states(sim());
  const Device device = open();
  const auto counts = tarvex::count_context_states(device, diagnostic_package());
  EXPECT_EQ(tarvex::format_state_counts(counts),
            "[[0, 2, 1, 0], [1, 0, 2, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [2, 0, 0, 1]]");
  // One read of the state register per tile and context.
  std::vector<std::uint32_t> expected;
  // Each of the three package tiles is read seven times in package order, and nothing is written.
  for (const std::uint16_t tile : {1, 5, 700}) expected.insert(expected.end(), 7, state_register(tile));
  EXPECT_EQ(read_offsets(), expected);
  EXPECT_EQ(sim().writes(), Writes{});
}

TEST_F(DiagnosticTest, StoppedContextsOfDiagnosticTilesGiveTheirRecords) {
  stopped_diagnostic_tiles(sim());
  const Device device = open();
  const auto diagnostics = tarvex::read_context_diagnostics(device);
  // Each record reads (tile, context, worker status field, program counter, M1, M15) in decimal.
  // The third field matches bits 4 to 7 of the worker status: 0x57 gives 5 and 0x1f0 gives 15. The
  // program counter 0x4c010 prints as 311312.
  EXPECT_EQ(tarvex::format_context_diagnostics(diagnostics),
            "[(0, 0, 0, 1234, 0, 0), (2, 1, 5, 4321, 7, 9), (53, 0, 0, 311312, 0, 0), "
            "(53, 1, 15, 313344, 4294967295, 2147483648)]");
  // Worker status, program counter, M1, M15 of context 1, in this order.
  EXPECT_EQ(sim().tile(2).executed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                        {1, 0x41000001}, {1, 0x43008070}, {1, 0x41000000}, {1, 0x43008070},
                                        {1, 0x43108070}, {1, 0x43f08070}}));
  EXPECT_EQ(sim().tile(0).executed,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0x41000000}, {0, 0x43008070}}));
  EXPECT_TRUE(sim().tile(32).executed.empty());
  EXPECT_TRUE(sim().tile(63).executed.empty());
  // Stopped contexts are read as they are.
  for (const auto& [offset, value] : sim().writes()) EXPECT_NE((offset - 0x30000) % 0x40 / 4, 1u) << offset;
}

TEST_F(DiagnosticTest, DebugFormsOfAnEmptyPicture) {
  // Empty counts still format as seven rows of four zeros.
  EXPECT_EQ(tarvex::format_state_counts({}),
            "[[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]");
  EXPECT_EQ(tarvex::format_context_diagnostics({}), "[]");
}

TEST_F(DiagnosticTest, TimeOutLogsThePictureThenFails) {
  mixed_states(sim());
  stopped_diagnostic_tiles(sim());
  const auto [error, records] = wait(diagnostic_package());
  EXPECT_EQ(error, "diagnostic completion timed out");
  // Exactly one ERROR record is logged before the time-out error is thrown. It carries the same
  // two pictures that the direct calls above format.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["fields"],
            nlohmann::json::parse(R"({
              "message": "diagnostic application did not complete",
              "states": "[[0, 2, 1, 0], [1, 0, 2, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [2, 0, 0, 1]]",
              "context_diagnostics": "[(0, 0, 0, 1234, 0, 0), (2, 1, 5, 4321, 7, 9), (53, 0, 0, 311312, 0, 0), (53, 1, 15, 313344, 4294967295, 2147483648)]",
              "error": "diagnostic completion timed out"})"));
}

TEST_F(DiagnosticTest, QuietDeviceGivesTheTileCountInColumnOneAndNoDiagnostics) {
  // Contexts 1 to 6 of all three tiles are inactive, so column 0 of those rows holds the tile
  // count, 3; nothing is stopped, so there are no records.
  for (const std::uint16_t tile : {1, 5, 700}) sim().tile(tile).contexts[0].state = 1;
  const auto [error, records] = wait(diagnostic_package());
  EXPECT_EQ(error, "diagnostic completion timed out");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["fields"]["states"],
            "[[0, 3, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0]]");
  EXPECT_EQ(records[0]["fields"]["context_diagnostics"], "[]");
}

// A device error while the picture is taken ends the command instead, without the event.
TEST_F(DiagnosticTest, DeviceErrorInsideThePictureReplacesTheTimeOut) {
  // Each case gets a fresh device. An error raised while the picture is taken is thrown as it is,
  // and no record is logged.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> tiles;
    std::function<void(sim::Simulator&)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"instruction", {1, 5, 700},
       [](sim::Simulator& s) {
         stopped_diagnostic_tiles(s);
         s.faults().tdi = sim::TdiFault{3, 0x5};
       },
       "invalid device data: TDI instruction failed with status 0x5"},
      {"stuck instruction", {1, 5, 700},
       [](sim::Simulator& s) {
         stopped_diagnostic_tiles(s);
         s.faults().tdi = sim::TdiFault{1, 0x8};
       },
       "device timeout: TDI instruction"},
      {"package tile beyond the window", {1, 0x10000, 5},
       [](sim::Simulator&) {},
       "invalid device data: physical tile 65536 is outside the tile debug window"},
  };
  for (const Case& c : cases) {
    restart();
    c.setup(sim());
    Application app = diagnostic_package();
    app.tiles.clear();
    for (const std::uint32_t tile : c.tiles) app.tiles.push_back(TileImage{tile, 0, 0, 0, {}});
    const auto [error, records] = wait(app);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(records.empty()) << c.name;
  }
}

// ---- tile numbers beyond 16 bits are never reduced onto another tile ---------------------------

TEST_F(DiagnosticTest, CompletionTileBeyondTheWindowFailsBeforeAnyRead) {
  // 0x10005 cut to 16 bits would be tile 5, which is set up as finished, so a wrongly reduced tile
  // number would let the wait succeed. Instead the error comes before any read, and the trace
  // holds only the Device's unmap and close.
  finished(5, 0x4c100, 1);  // where 0x10005 would land if it were cut to 16 bits
  Application app = diagnostic_package();
  app.outputs[0].slices[0].tile = 0x10005;
  EXPECT_EQ(wait(app).first, "invalid device data: physical tile 65541 is outside the tile debug window");
  EXPECT_EQ(sim().trace(), (std::vector<std::string>{"unmap bar 0x80000", "close"}));
}

TEST_F(DiagnosticTest, PackageTilesBeyondTheWindowStopTheCountWhereTheyStand) {
  const Device device = open();
  Application app = diagnostic_package();
  // 0x10001 is 65537. Tile 1, which comes first, is still counted with its seven reads before the
  // count stops.
  app.tiles[1].physical_tile = 0x10001;
  EXPECT_EQ(message_of([&] { tarvex::count_context_states(device, app); }),
            "invalid device data: physical tile 65537 is outside the tile debug window");
  EXPECT_EQ(read_offsets(), std::vector<std::uint32_t>(7, state_register(1)));
  // 0xffff is still inside the window, as its highest tile.
  EXPECT_EQ(tarvex::debug_window_tile(0xffff), 0xffff);
}

// ---- result words ------------------------------------------------------------------------------

class DiagnosticResultTest : public DiagnosticTest {
 protected:
  // 0xdeadbeef prints as 3735928559. Tile 700 is running, so its read must stop the context and
  // let it run again afterwards, as the first result test checks.
  void SetUp() override {
    DiagnosticTest::SetUp();
    finished(5, 0x4c100, 1);
    sim().tile(5).memory.set_word(0x4c200, 0xdeadbeef);
    sim().tile(700).memory.set_word(0x4c204, 7);
    sim().tile(700).contexts[0].state = 1;  // still running: stopped around the read
    sim().tile(1).contexts[0].state = 2;
    sim().tile(1).memory.set_word(0x50000, 0);
  }
  std::string results(const Binding& binding, const std::vector<std::uint64_t>& slices) {
    const Device device = open();
    return printed_by([&] { tarvex::print_diagnostic_results(device, binding, slices); });
  }
  const Application app_ = diagnostic_package();
  // This refers into app_, so app_ must be declared and therefore initialised first.
  const Binding& result_ = app_.outputs[1];
};

TEST_F(DiagnosticResultTest, EverySliceByDefault) {
  EXPECT_EQ(results(result_, tarvex::selected_slices(result_, {})),
            "binding=result slice=0 physicalTile=5 value=3735928559\n"
            "binding=result slice=1 physicalTile=700 value=7\n"
            "binding=result slice=2 physicalTile=1 value=0\n");
  EXPECT_EQ(sim().tile(700).contexts[0].state, 1u);
}

TEST_F(DiagnosticResultTest, SelectedSlicesInTheirOrderWithRepeats) {
  EXPECT_EQ(results(result_, {2, 0, 2}),
            "binding=result slice=2 physicalTile=1 value=0\n"
            "binding=result slice=0 physicalTile=5 value=3735928559\n"
            "binding=result slice=2 physicalTile=1 value=0\n");
}

// Lines already printed stay; the failing slice prints nothing.
TEST_F(DiagnosticResultTest, BadSliceFailsAfterTheLinesBeforeIt) {
  Binding wide = result_;
  wide.slices[1].size = 8;
  Binding beyond = result_;
  // Reduced to 16 bits this would be tile 700, whose word is 7.
  beyond.slices[1].tile = 0x102bc;  // 700 + 0x10000
  Binding small = result_;
  small.slices[1].size = 0;
  struct Case {
    const char* name;
    const Binding& binding;
    std::vector<std::uint64_t> slices;
    const char* error;
  };
  const Case cases[] = {
      {"index equal to the count", result_, {1, 3, 0}, "binding slice 3 is out of range"},
      {"huge index", result_, {1, 0xffffffffffffffff}, "binding slice 18446744073709551615 is out of range"},
      {"eight bytes", wide, {0, 1}, "diagnostic binding slices must contain one u32"},
      {"no bytes", small, {0, 1}, "diagnostic binding slices must contain one u32"},
      {"tile beyond the window", beyond, {0, 1},
       "invalid device data: physical tile 66236 is outside the tile debug window"},
  };
  const std::string first_line = "binding=result slice=0 physicalTile=5 value=3735928559\n";
  for (const Case& c : cases) {
    // All cases share one simulator, so tile 700's executed list is cleared for each case before
    // checking that the out-of-window tile never reached it.
    sim().tile(700).executed.clear();
    std::string error;
    const Device device = open();
    const std::string printed = printed_by(
        [&] { error = message_of([&] { tarvex::print_diagnostic_results(device, c.binding, c.slices); }); });
    EXPECT_EQ(error, c.error) << c.name;
    // The first listed slice is always valid and prints its line; 0 and 1 both appear first in the
    // table.
    EXPECT_EQ(printed, c.slices[0] == 0 ? first_line : "binding=result slice=1 physicalTile=700 value=7\n") << c.name;
    // Tile 700's window is never used for the tile numbered 700 + 0x10000.
    if (std::string(c.name) == "tile beyond the window") {
      EXPECT_TRUE(sim().tile(700).executed.empty());
    }
  }
}

// Inactive counts as running: the read stops context 0 first, and one that never stops ends the
// read before any instruction runs in it.
TEST_F(DiagnosticResultTest, InactiveContextIsStoppedBeforeItsWordIsRead) {
  Binding inactive = result_;
  // Tile 9 is given no context state, so context 0 stays inactive (0) and never reports stopped
  // after the stop request.
  inactive.slices[0].tile = 9;
  sim().tile(9).memory.set_word(0x4c200, 5);
  const Device device = open();
  const std::vector<std::uint64_t> first{0};
  std::string error;
  const std::string printed = printed_by(
      [&] { error = message_of([&] { tarvex::print_diagnostic_results(device, inactive, first); }); });
  EXPECT_EQ(error, "device timeout: stopping tile context");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(sim().tile(9).registers[1], 1u);
  EXPECT_TRUE(sim().tile(9).executed.empty());
}

TEST_F(DiagnosticResultTest, WholeRunAfterLoading) {
  const Device device = open();
  const std::vector<std::uint64_t> slices{1};
  const std::vector<std::uint16_t> tiles{63};
  const std::string out = printed_by([&] {
    // Tile 63 is armed first, then the release runs, the completion on tile 5 is found at the
    // first read, and slice 1 of result is printed.
    tarvex::run_loaded_diagnostic(device, app_, app_.entry_points[0], result_, slices, tiles);
  });
  EXPECT_EQ(out, "binding=result slice=1 physicalTile=700 value=7\n");
  const Writes writes = sim().writes();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(Writes(writes.begin(), writes.begin() + 4),
            (Writes{{tile_debug_offset(63, 5), 0x20}, {0x3044, 0x800}, {0x3030, 3}, {0x302c, 1}}));
  // Nothing but tile debug windows is written afterwards.
  for (auto it = writes.begin() + 4; it != writes.end(); ++it) EXPECT_GE(it->first, 0x30000u);
}

}  // namespace
