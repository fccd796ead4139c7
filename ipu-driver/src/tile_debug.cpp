/*
 * Gives host access to a tile's debug interface through configuration registers: raw register
 * reads and writes, a 2-bit state per context, and single debug instructions run through the
 * control, context and instruction registers. Reads of tile memory, M registers, worker status and
 * program counter each run a short instruction sequence that leaves the result in kDebugData,
 * inside with_tile_context or with_stopped_tile_context. stop_tile_context and
 * restore_tile_context form a pair: the first records the run/break mask and whether it stopped
 * the context, and the second undoes only what the first did.
 */
#include "ipu-driver/tile_debug.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "ipu-driver/poll.hpp"

namespace ipu::driver {

namespace {

// Instructions and context stops are short: spin for them without sleeping.
constexpr PollPace kTileDebugPace{.timeout = std::chrono::milliseconds(100), .interval = std::chrono::microseconds(0)};

}  // namespace

std::uint32_t Device::read_tile_debug(std::uint16_t physical_tile, std::uint32_t register_index) const {
  return read_config(tile_debug_offset(physical_tile, register_index));
}

void Device::write_tile_debug(std::uint16_t physical_tile, std::uint32_t register_index, std::uint32_t value) const {
  write_config(tile_debug_offset(physical_tile, register_index), value);
}

// Each context has a 2-bit state field, so context 3 reads (states >> 6) & 3.
std::uint32_t Device::tile_context_state(std::uint16_t physical_tile, std::uint32_t context) const {
  const std::uint32_t states = read_tile_debug(physical_tile, tile_reg::kContextState);
  // Contexts from 16 up have no field in the register: they read as inactive.
  return context < 16 ? (states >> (2 * context)) & 3 : 0;
}

void Device::execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                      std::uint32_t instruction) const {
  write_tile_debug(physical_tile, tile_reg::kInstructionControl, kTdiControlValue);
  write_tile_debug(physical_tile, tile_reg::kInstructionContext, context);
  write_tile_debug(physical_tile, tile_reg::kInstruction, instruction);
  // status keeps the last value read, so the error check below sees the status from the poll that
  // found busy clear.
  std::uint32_t status = 0;
  const bool done = poll_until(kTileDebugPace, [&] {
    status = read_tile_debug(physical_tile, tile_reg::kStatus);
    return (status & kTdiStatusBusy) == 0;
  });
  if (!done) throw DriverError::timeout("TDI instruction");
  // The error bits mean something only once the instruction is no longer busy.
  if ((status & kTdiStatusError) != 0)
    throw DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status));
}

Device::StoppedContext Device::stop_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                                 bool inactive_is_quiescent) const {
  StoppedContext stopped;
  // Contexts from 32 up have no bit in the run/break mask.
  stopped.context_bit = context < 32 ? 1u << context : 0;
  stopped.old_run_break = read_tile_debug(physical_tile, tile_reg::kRunBreak);
  const std::uint32_t initial_state = tile_context_state(physical_tile, context);
  // Returns without touching the mask, and with stopped_here false, when the context is already
  // stopped, or is inactive (state 0) and the caller accepts that as quiescent;
  // restore_tile_context then does nothing.
  if (is_stopped(initial_state) || (inactive_is_quiescent && initial_state == 0)) return stopped;
  // Adds this context's bit to the saved mask rather than replacing it, so the other contexts'
  // break bits are kept.
  write_tile_debug(physical_tile, tile_reg::kRunBreak, stopped.old_run_break | stopped.context_bit);
  if (!poll_until(kTileDebugPace, [&] { return is_stopped(tile_context_state(physical_tile, context)); }))
    throw DriverError::timeout("stopping tile context");
  stopped.stopped_here = true;
  return stopped;
}

void Device::restore_tile_context(std::uint16_t physical_tile, const StoppedContext& stopped) const {
  // Writes the saved mask back; a resume is sent only when the context was not set to break in
  // that mask, so a context that was already held stays held.
  if (!stopped.stopped_here) return;
  write_tile_debug(physical_tile, tile_reg::kRunBreak, stopped.old_run_break);
  if ((stopped.old_run_break & stopped.context_bit) == 0)
    write_tile_debug(physical_tile, tile_reg::kResume, stopped.context_bit);
}

std::uint32_t Device::read_tile_word(std::uint16_t physical_tile, std::uint32_t address) const {
  // Uses context 0, with an inactive context not accepted as quiescent.
  return read_tile_word_from_context(physical_tile, 0, address, false);
}

std::uint32_t Device::read_tile_word_from_context(std::uint16_t physical_tile, std::uint32_t context,
                                                  std::uint32_t address, bool inactive_is_quiescent) const {
  // Only 4-byte-aligned addresses in [kTileMemoryFirst, kTileMemoryLast] are accepted, so
  // kTileMemoryFirst + 2 is refused.
  if (address % 4 != 0 || address < kTileMemoryFirst || address > kTileMemoryLast)
    throw DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address));
  return with_tile_context(physical_tile, context, inactive_is_quiescent, [&] {
    // The address goes in through kDebugData, and the three instructions leave the loaded word
    // there for the final read.
    write_tile_debug(physical_tile, tile_reg::kDebugData, address);
    execute_tile_instruction(physical_tile, context, tdi_instruction::kMemoryReadAddress);
    execute_tile_instruction(physical_tile, context, tdi_instruction::kMemoryReadLoad);
    execute_tile_instruction(physical_tile, context, tdi_instruction::kPutDebugDataM0);
    return read_tile_debug(physical_tile, tile_reg::kDebugData);
  });
}

std::uint32_t Device::read_tile_m_register(std::uint16_t physical_tile, std::uint32_t context,
                                           std::uint32_t register_index) const {
  const auto instruction = tdi_instruction::put_debug_data_m(register_index);
  // put_debug_data_m yields no instruction for an out-of-range index, and that becomes
  // DriverError::invalid.
  if (!instruction) throw DriverError::invalid("M register index out of range");
  return with_stopped_tile_context(physical_tile, context, [&] {
    execute_tile_instruction(physical_tile, context, *instruction);
    return read_tile_debug(physical_tile, tile_reg::kDebugData);
  });
}

std::uint32_t Device::read_tile_worker_status(std::uint16_t physical_tile, std::uint32_t context) const {
  if (context == 0) throw DriverError::invalid("worker status requires a worker context");
  return with_stopped_tile_context(physical_tile, context, [&] {
    execute_tile_instruction(physical_tile, context, tdi_instruction::kWorkerStatus);
    execute_tile_instruction(physical_tile, context, tdi_instruction::kPutDebugDataM0);
    return read_tile_debug(physical_tile, tile_reg::kDebugData);
  });
}

std::uint32_t Device::read_tile_program_counter(std::uint16_t physical_tile, std::uint32_t context) const {
  return with_stopped_tile_context(physical_tile, context, [&] {
    execute_tile_instruction(physical_tile, context, tdi_instruction::kProgramCounter);
    execute_tile_instruction(physical_tile, context, tdi_instruction::kPutDebugDataM0);
    return read_tile_debug(physical_tile, tile_reg::kDebugData);
  });
}

void Device::set_break_on_sync(std::uint16_t physical_tile, bool enabled) const {
  // Read-modify-write: only kBreakOnSyncBit changes, and the other control bits are written back
  // as read.
  const std::uint32_t control = read_tile_debug(physical_tile, tile_reg::kControl);
  write_tile_debug(physical_tile, tile_reg::kControl,
                   enabled ? control | kBreakOnSyncBit : control & ~kBreakOnSyncBit);
}

// Unlike the methods above, this returns false on timeout instead of throwing, and it polls at
// kPollInterval rather than spinning.
bool wait_tile_context_state(const Device& device, std::uint16_t physical_tile, std::uint32_t context,
                             std::uint32_t state, std::chrono::nanoseconds timeout) {
  return poll_until({.timeout = timeout, .interval = kPollInterval},
                    [&] { return device.tile_context_state(physical_tile, context) == state; });
}

std::string_view tile_exception_name(TileException exception) {
  static constexpr std::array<std::string_view, 16> names = {
      "None",          "RetirementBreak", "PatchedBreak0", "PatchedBreak1",
      "BreakOnSync",   "FloatingPoint",   "MemoryConflict", "InvalidExchangeConfiguration",
      "InvalidMemoryAddress", "InvalidOperand", "InvalidProgramCounter", "DataBreak",
      "InvalidInstruction",   "ExchangeError",  "MemoryError",           "InstructionBreak"};
  // Only the low four bits select a name, so any value maps into the table: 0x13 & 0xf = 3 gives
  // PatchedBreak1.
  return names[static_cast<std::size_t>(exception) & 0xf];
}

}  // namespace ipu::driver
