/*
 * Simulates a window of tiles' debug registers for a driver under test, with the time passed in by
 * the caller on every access. Each read or write first settles the tile, turning stops whose time
 * has come into stopped states. Run-break writes ask contexts to stop and schedule the stop,
 * resume writes restart them, and instruction writes run a TDI instruction that keeps the tile
 * busy for a configured time. Host waits for a stop or for a busy instruction are tracked with
 * HostWatch, and unfinished lists those still open so a test can report them against their limits;
 * protocol errors go to violation_ without halting the simulation.
 */
#include "ipu-sim/tile_window.hpp"

#include <fmt/format.h>

#include "ipu-driver/tile_debug.hpp"

namespace testing_support::sim {

namespace driver = ipu::driver;
namespace tile_reg = driver::tile_reg;
using std::chrono::nanoseconds;

namespace {

// Limits reported with each open wait in unfinished; nothing here enforces them.
constexpr nanoseconds kInstructionLimit = std::chrono::milliseconds(100);
constexpr nanoseconds kStopLimit = std::chrono::milliseconds(100);

// States 2 and 3 both count as stopped; execute names 0 inactive and 1 running.
bool is_stopped(std::uint32_t state) { return state == 2 || state == 3; }

// A stuck tile stays busy forever; otherwise it is busy until the instruction's end time.
bool busy(const SimTile& tile, nanoseconds now) { return tile.stuck || now < tile.busy_until; }

}  // namespace

std::vector<Unfinished> TileWindow::unfinished(nanoseconds now) const {
  std::vector<Unfinished> out;
  for (const auto& [number, tile] : tiles_) {
    if (busy(tile, now))
      out.push_back({fmt::format("TDI instruction on tile {}", number), "busy", tile.instruction, kInstructionLimit});
    for (std::uint32_t c = 0; c < 16; ++c) {
      const SimContext& context = tile.contexts[c];
      // A stop counts as done if the state says so or its scheduled time has passed, even when the
      // tile has not been settled since.
      const bool stopped = is_stopped(context.state) || (context.stops_at && *context.stops_at <= now);
      if (context.stop && !stopped)
        out.push_back({fmt::format("context {} of tile {}", c, number), "not stopped", *context.stop, kStopLimit});
    }
  }
  return out;
}

// Tiles never accessed read as an unmapped TileMemory, that is all zeros, without being added to
// tiles_.
std::span<const std::uint8_t> TileWindow::memory(std::uint16_t physical_tile) const {
  static const TileMemory untouched;
  const auto found = tiles_.find(physical_tile);
  return (found == tiles_.end() ? untouched : found->second.memory).bytes();
}

// Stops due by now become state 2, and any host wait on a stopped context is dropped because that
// wait is over.
void TileWindow::settle(SimTile& tile, nanoseconds now) {
  for (SimContext& context : tile.contexts) {
    if (context.stops_at && *context.stops_at <= now) {
      context.state = 2;
      context.stops_at.reset();
    }
    if (is_stopped(context.state)) context.stop.reset();
  }
}

std::uint32_t TileWindow::read(std::uint16_t tile_number, std::uint32_t index, nanoseconds now) {
  // Out-of-window reads return 0 without creating the tile; in-window reads create it on first
  // access.
  if (tile_number >= kWindowTiles) return 0;
  SimTile& tile = tiles_[tile_number];
  settle(tile, now);
  switch (index) {
    case tile_reg::kContextState: {
      std::uint32_t states = 0;
      for (SimContext& context : tile.contexts) {
        // Reading the state register counts as the host polling each pending stop, so every open
        // stop watch is given the time.
        if (context.stop) context.stop->look(now);
      }
      // Two bits per context, context c at bits 2c and 2c+1: context 0 stopped (2) and context 3
      // running (1) read 0x42.
      for (std::uint32_t c = 0; c < 16; ++c) states |= (tile.contexts[c].state & 3) << (2 * c);
      return states;
    }
    case tile_reg::kStatus:
      // The busy bit is added only on read while busy, so the stored status never holds it.
      if (busy(tile, now)) {
        tile.instruction.look(now);
        return tile.status | driver::kTdiStatusBusy;
      }
      return tile.status;
    default:
      return tile.registers[index];
  }
}

void TileWindow::write(std::uint16_t tile_number, std::uint32_t index, std::uint32_t value, nanoseconds now) {
  SimTile& tile = tiles_[tile_number];
  settle(tile, now);
  switch (index) {
    case tile_reg::kContextState:
      // Read-only: the states are the contexts' own. A configuration image may write it all the
      // same; the device drops the write.
      return;
    case tile_reg::kRunBreak: {
      const std::uint32_t before = tile.registers[index];
      tile.registers[index] = value;
      // Bit c of the value asks context c to stop; clearing the bit drops the host's wait for it.
      for (std::uint32_t c = 0; c < 16; ++c) {
        SimContext& context = tile.contexts[c];
        const bool asked = (value >> c & 1) != 0;
        if (!asked) context.stop.reset();
        // The host waits for the stop it asks for, also of a context that will never stop.
        if (asked && (before >> c & 1) == 0 && !is_stopped(context.state)) context.stop = HostWatch::from(now);
        // Only a running context without a scheduled stop gets one, and none at all under the
        // context_never_stops fault.
        if (!asked || context.state != 1 || context.stops_at || config_.faults.context_never_stops) continue;
        context.stops_at = now + config_.timing.context_stop;
      }
      // Settling again lets a zero stop time take effect at once: stops_at equals now, so the
      // context is stopped and its wait dropped before returning.
      settle(tile, now);
      return;
    }
    case tile_reg::kResume:
      tile.registers[index] = value;
      for (std::uint32_t c = 0; c < 16; ++c) {
        SimContext& context = tile.contexts[c];
        // Only a stopped context whose run-break bit is clear restarts: with run-break bit 2 set,
        // resume value 0x5 restarts context 0 but not context 2.
        if ((value >> c & 1) != 0 && is_stopped(context.state) && (tile.registers[tile_reg::kRunBreak] >> c & 1) == 0)
          context.state = 1;
      }
      return;
    case tile_reg::kInstruction:
      tile.registers[index] = value;
      execute(tile, value, now);
      return;
    default:
      tile.registers[index] = value;
      return;
  }
}

void TileWindow::execute(SimTile& tile, std::uint32_t instruction, nanoseconds now) {
  namespace tdi = driver::tdi_instruction;
  auto& registers = tile.registers;
  // Violations are reported but execution goes on, so the new instruction replaces the busy one.
  if (tile.stuck || now < tile.busy_until) violation_("TDI instruction started while the previous one is busy");
  if (registers[tile_reg::kInstructionControl] != driver::kTdiControlValue)
    violation_(fmt::format("TDI instruction 0x{:08x} without control value 6", instruction));
  // The control value is consumed, so each instruction needs it written again.
  registers[tile_reg::kInstructionControl] = 0;
  const std::uint32_t context_number = registers[tile_reg::kInstructionContext];
  if (config_.keep_calls) tile.executed.emplace_back(context_number, instruction);
  tile.busy_until = now + config_.timing.tdi_instruction;
  tile.instruction = HostWatch::from(now);
  ++tdi_count_;
  // A fault with nth 0 hits every instruction, otherwise only the one whose tdi_count_ equals nth;
  // a busy bit in its status makes the tile stuck, the rest is stored as status, and the
  // instruction has no other effect.
  if (const auto& fault = config_.faults.tdi; fault && (fault->nth == 0 || fault->nth == tdi_count_)) {
    tile.stuck = (fault->status & driver::kTdiStatusBusy) != 0;
    tile.status = fault->status & ~driver::kTdiStatusBusy;
    return;
  }
  // Contexts are numbered 0 to 15; any other number ends the instruction with status 1.
  if (context_number >= 16) {
    violation_(fmt::format("TDI instruction in context {}", context_number));
    tile.status = 1;
    return;
  }
  SimContext& context = tile.contexts[context_number];
  // An inactive context counts as running: the result word it leaves is not the instruction's.
  if (!is_stopped(context.state))
    violation_(fmt::format("TDI instruction 0x{:08x} in {} context {}", instruction,
                           context.state == 0 ? "inactive" : "running", context_number));
  tile.status = 0;
  // m[0] is the scratch word for reads: kMemoryReadAddress places the debug data register there,
  // then kMemoryReadLoad replaces it with the memory word at that address, 0 outside tile memory.
  std::uint32_t& scratch = context.m[0];
  if (instruction == tdi::kMemoryReadAddress) {
    scratch = registers[tile_reg::kDebugData];
  } else if (instruction == tdi::kMemoryReadLoad) {
    scratch = tile.memory.word(scratch);
  } else if (instruction == tdi::kProgramCounter) {
    scratch = context.program_counter;
  } else if (instruction == tdi::kWorkerStatus) {
    scratch = context.worker_status;
  } else if ((instruction & ~0x00f00000u) == tdi::kPutDebugDataM0) {
    registers[tile_reg::kDebugData] = context.m[(instruction >> 20) & 0xf];
  } else {
    violation_(fmt::format("unknown TDI instruction 0x{:08x}", instruction));
    tile.status = 1;
  }
}

}  // namespace testing_support::sim
