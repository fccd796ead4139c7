#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ipu-compiler/graph.hpp"

namespace ipu::compiler {

// Where a tensor's data lies: (tensor, logical tile).
struct Placement {
  TensorId tensor;
  std::uint16_t tile;
  bool operator==(const Placement&) const = default;
};

struct PlacementHash {
  std::size_t operator()(const Placement& p) const noexcept {
    const std::uint64_t mixed = (static_cast<std::uint64_t>(p.tensor) << 16 | p.tile) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(mixed ^ mixed >> 29);
  }
};

// An open-addressing table of u32 indices into the caller's records, sized once for at most
// `capacity` records: one allocation of 4 bytes a slot. A record's key is read from the record,
// so callers pass the key's hash and a test of whether an indexed record has that key.
class IndexTable {
 public:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

  explicit IndexTable(std::size_t capacity) {
    std::size_t size = 16;
    while (size < capacity * 2) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
  }

  // The index of the record with the key, storing `index` first when there is none.
  template <class Same>
  std::pair<std::uint32_t, bool> try_emplace(std::size_t hash, std::uint32_t index, Same&& same) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::uint32_t& slot = slots_[i];
      if (slot == kEmpty) {
        slot = index;
        return {index, true};
      }
      if (same(slot)) return {slot, false};
    }
  }

  // The index of the record with the key, or kEmpty.
  template <class Same>
  std::uint32_t find(std::size_t hash, Same&& same) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t slot = slots_[i];
      if (slot == kEmpty || same(slot)) return slot;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace ipu::compiler
