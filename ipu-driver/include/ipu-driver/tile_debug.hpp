#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ipu-driver/device.hpp"

namespace ipu::driver {

// Registers of a tile's debug window.
namespace tile_reg {
inline constexpr std::uint32_t context_state = 0;
inline constexpr std::uint32_t run_break = 1;
inline constexpr std::uint32_t instruction = 3;
inline constexpr std::uint32_t instruction_context = 4;
inline constexpr std::uint32_t control = 5;
inline constexpr std::uint32_t resume = 6;
inline constexpr std::uint32_t debug_data = 7;
inline constexpr std::uint32_t status = 8;
inline constexpr std::uint32_t instruction_control = 9;
inline constexpr std::uint32_t count = 16;
}  // namespace tile_reg

inline constexpr std::uint32_t tdi_status_busy = 0x8;
inline constexpr std::uint32_t tdi_status_error = 0x7;
inline constexpr std::uint32_t tdi_control_value = 6;
inline constexpr std::uint32_t break_on_sync_bit = 0x20;
inline constexpr std::uint32_t tile_memory_first = 0x4c000;
inline constexpr std::uint32_t tile_memory_last = 0xe7ffc;

// The configuration offset of register `register_index` of a tile's debug window (32-bit
// arithmetic; the offset check bounds the usable tiles).
constexpr std::uint32_t tile_debug_offset(std::uint16_t physical_tile, std::uint32_t register_index) {
  return reg::tile_debug_window + 0x40u * physical_tile + 4u * register_index;
}

namespace tdi_instruction {
inline constexpr std::uint32_t memory_read_address = 0x41010070;
inline constexpr std::uint32_t memory_read_load = 0x01f01000;
inline constexpr std::uint32_t program_counter = 0x41000000;
inline constexpr std::uint32_t worker_status = 0x41000001;
inline constexpr std::uint32_t put_debug_data_m0 = 0x43008070;

// Copies M register `register_index` into the debug data register; none for 16 and up.
constexpr std::optional<std::uint32_t> put_debug_data_m(std::uint32_t register_index) {
  if (register_index >= 16) return std::nullopt;
  return put_debug_data_m0 | (register_index << 20);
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

constexpr TileException tile_exception_from_status(std::uint32_t status) {
  return static_cast<TileException>((status >> 4) & 0xf);
}

// The kind's name, as declared ("FloatingPoint").
std::string_view tile_exception_name(TileException exception);

}  // namespace ipu::driver
