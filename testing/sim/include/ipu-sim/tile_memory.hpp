#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace testing_support::sim {

inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xe8000;
inline constexpr std::size_t kTileMemorySize = kTileMemoryEnd - kTileMemoryBase;

// One tile's memory as bytes, addresses kTileMemoryBase to kTileMemoryEnd. The bytes are mapped
// on the first write, and the system hands out their pages only as they are touched, so a
// device of 1472 tiles costs what the application actually loads.
class TileMemory {
 public:
  TileMemory() = default;
  ~TileMemory();
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // All kTileMemorySize bytes; zeros for a tile that was never written.
  std::span<const std::uint8_t> bytes() const;
  std::span<std::uint8_t> writable();
  // The little-endian word at a tile address; 0 outside the memory.
  std::uint32_t word(std::uint32_t address) const;
  // Addresses outside the memory are ignored.
  void set_word(std::uint32_t address, std::uint32_t value);
  bool touched() const { return data_ != nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
};

// Whether `address` names a whole word inside tile memory.
constexpr bool in_tile_memory(std::uint32_t address) {
  return address % 4 == 0 && address >= kTileMemoryBase && address < kTileMemoryEnd;
}

}  // namespace testing_support::sim
