/*
 * Holds one tile's memory as an anonymous mapping that the object owns and creates only when first
 * needed. Reads of an unmapped tile see a shared all-zero buffer, and the first write maps
 * zero-filled memory, so untouched tiles cost nothing. Moves hand over the mapping and leave the
 * source reading as zeros.
 */
#include "ipu-sim/tile_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace testing_support::sim {

namespace {

// Built once and shared by every unmapped TileMemory, so bytes() always returns a span of the full
// tile size.
const std::array<std::uint8_t, kTileMemorySize>& zeros() {
  static const std::array<std::uint8_t, kTileMemorySize> instance{};
  return instance;
}

}  // namespace

TileMemory::~TileMemory() {
  if (data_ != nullptr) ::munmap(data_, kTileMemorySize);
}

TileMemory::TileMemory(TileMemory&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, kTileMemorySize);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

std::span<const std::uint8_t> TileMemory::bytes() const {
  if (data_ == nullptr) return zeros();
  return {data_, kTileMemorySize};
}

std::span<std::uint8_t> TileMemory::writable() {
  if (data_ == nullptr) {
    void* address = ::mmap(nullptr, kTileMemorySize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_NORESERVE lets many tiles be mapped without reserving swap; a failed map throws
    // bad_alloc and leaves data_ null.
    if (address == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(address);
  }
  return {data_, kTileMemorySize};
}

std::uint32_t TileMemory::word(std::uint32_t address) const {
  // Addresses outside tile memory read as 0, and writes to them are dropped; memcpy allows
  // unaligned addresses.
  if (!in_tile_memory(address)) return 0;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes().data() + (address - kTileMemoryBase), sizeof value);
  return value;
}

void TileMemory::set_word(std::uint32_t address, std::uint32_t value) {
  if (!in_tile_memory(address)) return;
  // Writing goes through writable(), so even storing 0 maps the memory.
  std::memcpy(writable().data() + (address - kTileMemoryBase), &value, sizeof value);
}

}  // namespace testing_support::sim
