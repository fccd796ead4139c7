#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ipu-driver/device.hpp"

namespace ipu::driver {

// Registers of a tile's debug window.
namespace tile_reg {
inline constexpr std::uint32_t kContextState = 0;
inline constexpr std::uint32_t kRunBreak = 1;
inline constexpr std::uint32_t kInstruction = 3;
inline constexpr std::uint32_t kInstructionContext = 4;
inline constexpr std::uint32_t kControl = 5;
inline constexpr std::uint32_t kResume = 6;
inline constexpr std::uint32_t kDebugData = 7;
inline constexpr std::uint32_t kStatus = 8;
inline constexpr std::uint32_t kInstructionControl = 9;
inline constexpr std::uint32_t kCount = 16;
}  // namespace tile_reg

inline constexpr std::uint32_t kTdiStatusBusy = 0x8;
inline constexpr std::uint32_t kTdiStatusError = 0x7;
inline constexpr std::uint32_t kTdiControlValue = 6;
inline constexpr std::uint32_t kBreakOnSyncBit = 0x20;
inline constexpr std::uint32_t kTileMemoryFirst = 0x4c000;
inline constexpr std::uint32_t kTileMemoryLast = 0xe7ffc;

// The configuration offset of register `register_index` of a tile's debug window (32-bit
// arithmetic; the offset check bounds the usable tiles).
constexpr std::uint32_t tile_debug_offset(std::uint16_t physical_tile, std::uint32_t register_index) {
  return reg::kTileDebugWindow + 0x40u * physical_tile + 4u * register_index;
}

namespace tdi_instruction {
inline constexpr std::uint32_t kMemoryReadAddress = 0x41010070;
inline constexpr std::uint32_t kMemoryReadLoad = 0x01f01000;
inline constexpr std::uint32_t kProgramCounter = 0x41000000;
inline constexpr std::uint32_t kWorkerStatus = 0x41000001;
inline constexpr std::uint32_t kPutDebugDataM0 = 0x43008070;

// Copies M register `register_index` into the debug data register; none for 16 and up.
constexpr std::optional<std::uint32_t> put_debug_data_m(std::uint32_t register_index) {
  if (register_index >= 16) return std::nullopt;
  return kPutDebugDataM0 | (register_index << 20);
}
}  // namespace tdi_instruction

// The exception kind of a tile worker, bits 4 to 7 of its status word.
enum class TileException : std::uint8_t {
  None = 0,
  RetirementBreak = 1,
  PatchedBreak0 = 2,
  PatchedBreak1 = 3,
  BreakOnSync = 4,
  FloatingPoint = 5,
  MemoryConflict = 6,
  InvalidExchangeConfiguration = 7,
  InvalidMemoryAddress = 8,
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  DataBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
  InstructionBreak = 15,
};

// Context states 2 and 3: the context is stopped.
constexpr bool is_stopped(std::uint32_t state) { return state == 2 || state == 3; }

// Polls the context's state every 100 us until it equals `state`: false once `timeout` has passed
// without it (the state is read at least once).
bool wait_tile_context_state(const Device& device, std::uint16_t physical_tile, std::uint32_t context,
                             std::uint32_t state, std::chrono::nanoseconds timeout);

constexpr TileException tile_exception_from_status(std::uint32_t status) {
  return static_cast<TileException>((status >> 4) & 0xf);
}

// The kind's name, as declared ("FloatingPoint").
std::string_view tile_exception_name(TileException exception);

}  // namespace ipu::driver
