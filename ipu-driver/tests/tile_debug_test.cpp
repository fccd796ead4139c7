/*
 * Tests of tile debugging through the configuration window on the simulated device. Each test sets
 * tile and context state on a fresh device, opens it with the trace cleared, calls one Device
 * debug method, and checks the window writes, the instructions the tile executed, the violations
 * or the error message. Contexts in state 2 or 3 count as stopped. A running context is stopped
 * through register 1 before an instruction and resumed through register 6 after it. Out-of-range
 * addresses, indexes and tiles fail before any device event.
 */
#include <string>
#include <vector>

#include "ipu-driver/tile_debug.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using ipu::driver::TileException;
using ipu::driver::tile_debug_offset;
using namespace std::chrono_literals;
namespace tdi = ipu::driver::tdi_instruction;

// Every test uses this tile, and both helpers measure offsets from its register 0, so writes to
// any other tile would decode to meaningless indexes.
constexpr std::uint16_t kTile = 5;

// The window register of each write, in order.
std::vector<std::uint32_t> written_registers(const sim::Simulator& sim) {
  std::vector<std::uint32_t> out;
  // Registers sit 4 bytes apart, so the index is the byte distance from register 0 divided by 4;
  // for example, tile_debug_offset(kTile, 8) decodes to 8.
  for (const auto& [offset, value] : sim.writes()) out.push_back((offset - tile_debug_offset(kTile, 0)) / 4);
  return out;
}

// Like written_registers, but each entry also keeps the written value, as (register, value) pairs
// in write order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> window_writes(const sim::Simulator& sim) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& [offset, value] : sim.writes()) out.emplace_back((offset - tile_debug_offset(kTile, 0)) / 4, value);
  return out;
}

// Register 0 packs two state bits per context: state 3 in context 3 reads as 3 << 6 = 0xc0.
// Context 15 uses the top two bits; contexts 16 and 100 read as 0 rather than failing.
TEST_F(SimTest, ContextStateIsTwoBitsPerContext) {
  const Device device = open_quiet();
  sim().tile(kTile).contexts[3].state = 3;
  EXPECT_EQ(device.read_tile_debug(kTile, 0), 0xc0u);
  EXPECT_EQ(device.tile_context_state(kTile, 3), 3u);
  for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(device.tile_context_state(kTile, c), 0u);
  sim().tile(kTile).contexts[15].state = 2;
  EXPECT_EQ(device.tile_context_state(kTile, 15), 2u);
  EXPECT_EQ(device.tile_context_state(kTile, 16), 0u);
  EXPECT_EQ(device.tile_context_state(kTile, 100), 0u);
}

// A context that is already stopped is neither stopped nor resumed, so there are no writes to
// register 1 or 6. The address goes to register 7, then each instruction is a triple: 6 into
// register 9, the context into register 4, and the word into register 3.
TEST_F(SimTest, MemoryReadOfStoppedContextWritesOnlyTheInstructionRegisters) {
  sim().tile(kTile).contexts[0].state = 2;
  sim().tile(kTile).memory.set_word(0x4c100, 0xdeadbeef);
  const Device device = open_quiet();
  EXPECT_EQ(device.read_tile_word(kTile, 0x4c100), 0xdeadbeefu);
  EXPECT_EQ(window_writes(sim()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                      {7, 0x4c100},
                                      {9, 6}, {4, 0}, {3, tdi::kMemoryReadAddress},
                                      {9, 6}, {4, 0}, {3, tdi::kMemoryReadLoad},
                                      {9, 6}, {4, 0}, {3, tdi::kPutDebugDataM0}}));
  EXPECT_EQ(sim().tile(kTile).contexts[0].state, 2u);
}

// Register 1 already holds 0x4. To stop context 1 the driver writes 0x4 | 0x2 = 0x6, runs one
// instruction, restores 0x4, then writes 0x2 to register 6 to resume it.
TEST_F(SimTest, RunningContextIsStoppedAndResumed) {
  auto& t = sim().tile(kTile);
  t.registers[1] = 0x4;
  t.contexts[1].state = 1;
  t.contexts[1].m[6] = 0x1234;
  const Device device = open_quiet();
  EXPECT_EQ(device.read_tile_m_register(kTile, 1, 6), 0x1234u);
  EXPECT_EQ(window_writes(sim()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                      {1, 0x6}, {9, 6}, {4, 1}, {3, 0x43608070}, {1, 0x4}, {6, 0x2}}));
  EXPECT_EQ(t.contexts[1].state, 1u);
}

// The context takes 20 us to stop, and the driver reads more than ten times without sleeping, so
// the stop wait busy-polls.
TEST_F(SimTest, StopWaitPollsWithoutSleeping) {
  sim().timing().context_stop = 20us;
  sim().tile(kTile).contexts[2].state = 1;
  const Device device = open_quiet();
  device.read_tile_program_counter(kTile, 2);
  EXPECT_TRUE(sim().trace({Kind::Sleep}).empty());
  EXPECT_GT(sim().trace({Kind::Read}).size(), 10u);
}

// The context's bit in register 1 is already set, so register 1 is still written first and then
// restored to 0x2 last. Register 6 is never written, and the context stays stopped.
TEST_F(SimTest, RunningContextWithItsBitAlreadySetIsNotResumed) {
  auto& t = sim().tile(kTile);
  t.registers[1] = 0x2;  // set, but the context has not stopped yet
  t.contexts[1].state = 1;
  const Device device = open_quiet();
  device.read_tile_program_counter(kTile, 1);
  const auto writes = written_registers(sim());
  EXPECT_EQ(writes.front(), 1u);
  EXPECT_EQ(window_writes(sim()).back(), (std::pair<std::uint32_t, std::uint32_t>{1, 0x2}));
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 6u), 0);
  EXPECT_EQ(t.contexts[1].state, 2u);
}

// With the quiescent flag set, inactive context 4 is treated as stopped, so register 1 and
// register 6 are never written. The simulator still reports each of the three instructions, which
// is why the teardown check is turned off.
TEST_F(SimTest, InactiveContextCountsAsStoppedOnlyWhenAsked) {
  sim().tile(kTile).memory.set_word(0x4c000, 9);
  const Device device = open_quiet();
  EXPECT_EQ(device.read_tile_word_from_context(kTile, 4, 0x4c000, true), 9u);
  auto writes = written_registers(sim());
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 1u) + std::count(writes.begin(), writes.end(), 6u), 0);
  // The device itself counts an inactive context as running: instructions need a stopped one.
  EXPECT_EQ(sim().violations(), (std::vector<std::string>{"TDI instruction 0x41010070 in inactive context 4",
                                                          "TDI instruction 0x01f01000 in inactive context 4",
                                                          "TDI instruction 0x43008070 in inactive context 4"}));
  expect_clean_ = false;

  // Not quiescent: a stop is attempted, and an inactive context never stops.
  sim().clear_trace();
  // From here on, elapsed simulated time shows the stop wait ran to its 100 ms limit.
  const auto start = sim().now();
  EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_word_from_context(kTile, 4, 0x4c000, false); }).message(),
            "device timeout: stopping tile context");
  EXPECT_GE(sim().now() - start, 100ms);
  EXPECT_LT(sim().now() - start, 101ms);
  // The stop writes bit 4 (0x10), and register 1 keeps that value after the timeout.
  EXPECT_EQ(window_writes(sim()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0x10}}));
  EXPECT_EQ(sim().tile(kTile).registers[1], 0x10u);
  EXPECT_TRUE(sim().trace({Kind::Sleep}).empty());
}

// The states belong to the contexts: a write to the register (a configuration image may hold
// one) changes none of them and breaks no rule.
TEST_F(SimTest, ContextStateRegisterIgnoresWrites) {
  // Tile offsets step 0x40 per tile (tile 0x13ff's register 15 is at 0x7fffc and tile 0x1400
  // starts at 0x80000), so config offset 0x30000 is tile 0's register 0. Reading it back gives
  // 0x4, which is context 1's state 1 shifted left by 2.
  const Device device = open_quiet();
  sim().tile(kTile).contexts[1].state = 1;
  device.write_tile_debug(kTile, 0, 0xffffffff);
  device.write_config(0x30000, 0xffffffff);
  EXPECT_EQ(device.read_tile_debug(kTile, 0), 0x4u);
  EXPECT_EQ(device.tile_context_state(0, 0), 0u);
}

// The device runs an instruction only in a stopped context; in one that runs, or has not
// started, it reports the instruction.
TEST_F(SimTest, InstructionsRunOnlyInStoppedContexts) {
  // Each pair is a context state and the violations expected for one instruction run in it. Only
  // states 2 and 3 give none.
  const std::pair<std::uint32_t, std::vector<std::string>> cases[] = {
      {0, {"TDI instruction 0x41000000 in inactive context 1"}},
      {1, {"TDI instruction 0x41000000 in running context 1"}},
      {2, {}},
      {3, {}},
  };
  expect_clean_ = false;  // each case checks its own device
  for (const auto& [state, violations] : cases) {
    SCOPED_TRACE(state);
    // Each case resets the device and repoints sim_, so sim() and the violation list cover only
    // that case.
    sim_ = &sim::reset();
    sim().tile(kTile).contexts[1].state = state;
    const Device device = open_quiet();
    device.execute_tile_instruction(kTile, 1, tdi::kProgramCounter);
    EXPECT_EQ(sim().violations(), violations);
  }
}

// The stop is attempted first, so a context that never stops times out before any instruction
// runs.
TEST_F(SimTest, ContextThatNeverStopsTimesOut) {
  sim().faults().context_never_stops = true;
  sim().tile(kTile).contexts[0].state = 1;
  const Device device = open_quiet();
  EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_word(kTile, 0x4c000); }).message(), "device timeout: stopping tile context");
  EXPECT_TRUE(sim().tile(kTile).executed.empty());
}

// Valid word addresses run from 0x4c000 to 0xe7ffc. The rejected ones are 0x4bffc (below the
// range), 0xe8000 (past the end), 0x4c002 (not word aligned) and 0 (below the range).
TEST_F(SimTest, MemoryAddressesAreCheckedBeforeTouchingTheDevice) {
  sim().tile(kTile).contexts[0].state = 3;
  sim().tile(kTile).memory.set_word(0xe7ffc, 0xfeed);
  const Device device = open_quiet();
  EXPECT_EQ(device.read_tile_word(kTile, 0x4c000), 0u);
  EXPECT_EQ(device.read_tile_word(kTile, 0xe7ffc), 0xfeedu);
  sim().clear_trace();
  for (const std::uint32_t address : {0x4bffcu, 0xe8000u, 0x4c002u, 0u}) {
    EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_word(kTile, address); }).message(),
              fmt::format("invalid device data: invalid tile memory address 0x{:x}", address));
  }
  // The trace was cleared before the loop, so no event at all means every address check ran before
  // any device access.
  EXPECT_TRUE(sim().events().empty());
}

// The M index ends up in bits 20–23 of the put-debug-data word: 0x43f08070 for 15, 0x43108070 for
// 1, 0x43008070 for 0. Index 16 has no word and fails before any access.
TEST_F(SimTest, MRegisterIndexes) {
  auto& t = sim().tile(kTile);
  t.contexts[2].state = 2;
  t.contexts[2].m[15] = 0xf15;
  t.contexts[2].m[1] = 0xf01;
  const Device device = open_quiet();
  EXPECT_EQ(device.read_tile_m_register(kTile, 2, 15), 0xf15u);
  EXPECT_EQ(device.read_tile_m_register(kTile, 2, 1), 0xf01u);
  EXPECT_EQ(t.executed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0x43f08070}, {2, 0x43108070}}));
  sim().clear_trace();
  EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_m_register(kTile, 2, 16); }).message(),
            "invalid device data: M register index out of range");
  EXPECT_TRUE(sim().events().empty());
  EXPECT_EQ(tdi::put_debug_data_m(0), 0x43008070u);
  EXPECT_EQ(tdi::put_debug_data_m(16), std::nullopt);
}

// Context 0 is rejected without any device event. Context 1 runs two instructions, the second
// being the M0 read-out word 0x43008070.
TEST_F(SimTest, WorkerStatusNeedsAWorkerContext) {
  auto& t = sim().tile(kTile);
  t.contexts[1].state = 3;
  t.contexts[1].worker_status = 0x57;
  const Device device = open_quiet();
  EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_worker_status(kTile, 0); }).message(),
            "invalid device data: worker status requires a worker context");
  EXPECT_TRUE(sim().events().empty());
  EXPECT_EQ(device.read_tile_worker_status(kTile, 1), 0x57u);
  EXPECT_EQ(t.executed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0x41000001}, {1, 0x43008070}}));
}

// The program counter takes the kProgramCounter instruction (0x41000000, as the violation texts
// show), then the M0 read-out.
TEST_F(SimTest, ProgramCounterOfAnyContext) {
  auto& t = sim().tile(kTile);
  t.contexts[0].state = 2;
  t.contexts[0].program_counter = 0x4c234;
  const Device device = open_quiet();
  EXPECT_EQ(device.read_tile_program_counter(kTile, 0), 0x4c234u);
  EXPECT_EQ(t.executed, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0x41000000}, {0, 0x43008070}}));
}

// One instruction status word and the error message it should produce; PrintTo names the case in
// failure output.
struct StatusCase {
  const char* name;
  std::uint32_t status;
  const char* error;  // nullptr: success
  friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class InstructionStatusTest : public SimTest, public ::testing::WithParamInterface<StatusCase> {};

// The injected fault makes instruction status reads return the case's word. Bit 3 (0x8) means
// busy, so 0xd times out rather than failing. Other nonzero low bits fail and show the whole word,
// while 0x10 alone counts as success.
TEST_P(InstructionStatusTest, DecodesBusyAndErrorBits) {
  sim().faults().tdi = sim::TdiFault{0, GetParam().status};
  sim().tile(kTile).contexts[0].state = 2;
  const Device device = open_quiet();
  if (GetParam().error == nullptr) {
    device.execute_tile_instruction(kTile, 0, tdi::kProgramCounter);
  } else {
    const auto start = sim().now();
    EXPECT_EQ(error_of<DriverError>([&] { device.execute_tile_instruction(kTile, 0, tdi::kProgramCounter); }).message(),
              GetParam().error);
    // A status that stays busy keeps the wait going for its full 100 ms.
    if ((GetParam().status & 8) != 0) {
      EXPECT_GE(sim().now() - start, 100ms);
      EXPECT_LT(sim().now() - start, 101ms);
    }
  }
  // Whatever the outcome, the status wait never sleeps.
  EXPECT_TRUE(sim().trace({Kind::Sleep}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, InstructionStatusTest,
    ::testing::Values(StatusCase{"error_code", 0x5, "invalid device data: TDI instruction failed with status 0x5"},
                      StatusCase{"whole_word_shown", 0x31, "invalid device data: TDI instruction failed with status 0x31"},
                      StatusCase{"busy_with_error", 0xd, "device timeout: TDI instruction"},
                      StatusCase{"busy", 0x8, "device timeout: TDI instruction"},
                      StatusCase{"other_bits_only", 0x10, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The instruction stays busy for 30 us: the first read of status register 8 sees 0x8, and the last
// sees 0x0.
TEST_F(SimTest, InstructionWaitsWhileBusy) {
  sim().timing().tdi_instruction = 30us;
  sim().tile(kTile).contexts[0].state = 2;
  const Device device = open_quiet();
  device.execute_tile_instruction(kTile, 0, tdi::kProgramCounter);
  const auto reads = sim().trace({Kind::Read});
  ASSERT_GT(reads.size(), 2u);
  EXPECT_EQ(reads.front(), fmt::format("read 0x{:x} = 0x8", tile_debug_offset(kTile, 8)));
  EXPECT_EQ(reads.back(), fmt::format("read 0x{:x} = 0x0", tile_debug_offset(kTile, 8)));
}

// The context starts running, so the operation has to stop it and put it back even though an
// instruction fails.
TEST_F(SimTest, FailedOperationStillPutsTheContextBack) {
  sim().faults().tdi = sim::TdiFault{2, 0x3};
  auto& t = sim().tile(kTile);
  t.contexts[0].state = 1;
  const Device device = open_quiet();
  EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_word(kTile, 0x4c000); }).message(),
            "invalid device data: TDI instruction failed with status 0x3");
  const auto writes = window_writes(sim());
  // Stop, address, two instructions (the second fails), restore, resume.
  EXPECT_EQ(writes.front(), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  // Register 1 is restored to 0 and context 0 is resumed through register 6 after the error, so
  // cleanup runs on the failure path too.
  EXPECT_EQ(writes[writes.size() - 2], (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_EQ(writes.back(), (std::pair<std::uint32_t, std::uint32_t>{6, 1}));
  EXPECT_EQ(t.executed.size(), 2u);
  EXPECT_EQ(t.contexts[0].state, 1u);
}

// Break-on-sync is bit 5 (0x20) of register 5. Clearing it from 0xffffffff leaves 0xffffffdf, and
// setting it twice writes twice, so there is no skip when the value is unchanged.
TEST_F(SimTest, BreakOnSyncKeepsOtherBitsAndAlwaysWrites) {
  const Device device = open_quiet();
  sim().tile(kTile).registers[5] = 0xffffffff;
  device.set_break_on_sync(kTile, false);
  EXPECT_EQ(sim().tile(kTile).registers[5], 0xffffffdfu);
  sim().tile(kTile).registers[5] = 0;
  device.set_break_on_sync(kTile, true);
  device.set_break_on_sync(kTile, true);
  EXPECT_EQ(window_writes(sim()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                      {5, 0xffffffdf}, {5, 0x20}, {5, 0x20}}));
}

// Tile 0x13ff's register 15 is the last valid offset, 0x7fffc. Tile 0x1400 starts at 0x80000, and
// its register 5 is 0x80000 + 5 × 4 = 0x80014.
TEST_F(SimTest, WindowEndsAtTile0x13ff) {
  const Device device = open_quiet();
  EXPECT_EQ(tile_debug_offset(0x13ff, 15), 0x7fffcu);
  device.read_tile_debug(0x13ff, 15);
  EXPECT_EQ(error_of<DriverError>([&] { device.read_tile_debug(0x1400, 0); }).message(),
            "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(error_of<DriverError>([&] { device.set_break_on_sync(5120, true); }).message(),
            "invalid device data: configuration offset 0x80014");
  // Only the one valid read reaches the device; both rejected calls leave no trace.
  EXPECT_EQ(sim().trace().size(), 1u);
}

// The exception is bits 4–7 of the status: 0x57 gives 5 and 0x1f0 gives 0xf (bit 8 is dropped),
// while 0x0f gives 0, which is None.
TEST(TileExceptionTest, DecodesBitsFourToSeven) {
  EXPECT_EQ(ipu::driver::tile_exception_from_status(0x57), TileException::FloatingPoint);
  EXPECT_EQ(ipu::driver::tile_exception_from_status(0x1f0), TileException::InstructionBreak);
  EXPECT_EQ(ipu::driver::tile_exception_from_status(0x0f), TileException::None);
  EXPECT_EQ(ipu::driver::tile_exception_name(TileException::InvalidExchangeConfiguration),
            "InvalidExchangeConfiguration");
  EXPECT_EQ(ipu::driver::tile_exception_name(TileException::MemoryError), "MemoryError");
}

}  // namespace
}  // namespace driver_test

namespace driver_test {
namespace {

// The completion wait reads the context's state, sleeping 100 us between reads, until it holds
// the state asked for; a context that never gets there ends the wait at its limit.
TEST_F(SimTest, ContextStateWaitEndsOnTheStateOrAtItsLimit) {
  // A state that already matches returns true even with a zero limit, without sleeping.
  sim().tile(kTile).contexts[0].state = 3;
  const Device device = open_quiet();
  EXPECT_TRUE(ipu::driver::wait_tile_context_state(device, kTile, 0, 3, 0ns));
  EXPECT_TRUE(sim().trace({Kind::Sleep}).empty());

  sim().tile(kTile).contexts[0].state = 2;
  const auto start = sim().now();
  // State 2 never becomes 3, so the wait sleeps between reads and returns false once 10 ms have
  // passed.
  EXPECT_FALSE(ipu::driver::wait_tile_context_state(device, kTile, 0, 3, 10ms));
  EXPECT_GE(sim().now() - start, 10ms);
  EXPECT_FALSE(sim().trace({Kind::Sleep}).empty());
}

// The only states shown as stopped are 2 and 3; 0 (inactive) and 1 (running) are not.
TEST(TileStateTest, StatesTwoAndThreeAreStopped) {
  EXPECT_FALSE(ipu::driver::is_stopped(0));
  EXPECT_FALSE(ipu::driver::is_stopped(1));
  EXPECT_TRUE(ipu::driver::is_stopped(2));
  EXPECT_TRUE(ipu::driver::is_stopped(3));
}

}  // namespace
}  // namespace driver_test
