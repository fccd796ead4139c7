/*
 * Maps a (tensor, tile) pair to the positions of its allocations. The constructor sorts a
 * permutation of allocation indices by that key and stores the keys in the same order. find
 * binary-searches those keys and returns the matching slice of the permutation. The allocations
 * are held as a non-owning span.
 */
#include "ipu-compiler/schedule.hpp"

#include <algorithm>
#include <numeric>

namespace ipu::compiler {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  indices_.resize(allocations.size());
  std::iota(indices_.begin(), indices_.end(), std::size_t{0});
  auto key = [&](std::size_t i) { return Key{allocations[i].tensor, allocations[i].tile}; };
  // stable_sort keeps allocations that share a tensor and tile in their input order, so find
  // returns them in that order.
  std::stable_sort(indices_.begin(), indices_.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  keys_.reserve(indices_.size());
  for (std::size_t i : indices_) keys_.push_back(key(i));
}

std::span<const std::size_t> AllocationIndex::find(TensorId tensor, std::uint16_t tile) const {
  // keys_ and indices_ line up one to one, so the equal_range offsets into keys_ are also the
  // offsets of the matching slice of indices_. A missing key gives an empty span.
  auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), Key{tensor, tile});
  return std::span<const std::size_t>(indices_).subspan(static_cast<std::size_t>(first - keys_.begin()),
                                                        static_cast<std::size_t>(last - first));
}

}  // namespace ipu::compiler
