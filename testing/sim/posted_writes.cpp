/*
 * Holds byte writes posted against host memory without applying them. read overlays the pending
 * writes onto what memory holds now, deliver applies them in posting order and forgets them, and
 * drop discards any write that overlaps a range being released.
 */
#include "ipu-sim/posted_writes.hpp"

#include <algorithm>
#include <cstring>

namespace testing_support::sim {

void PostedWrites::post(std::uint8_t* at, std::span<const std::uint8_t> bytes) {
  // Empty writes are never kept, so every kept write covers at least one byte.
  if (bytes.empty()) return;
  writes_.push_back({at, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

std::vector<std::uint8_t> PostedWrites::read(const std::uint8_t* from, std::size_t length) const {
  std::vector<std::uint8_t> out(from, from + length);
  // Compared as addresses: pages may share memory, and a write through one shows in the other.
  const auto start = reinterpret_cast<std::uintptr_t>(from);
  const std::uintptr_t end = start + length;
  for (const Write& write : writes_) {
    const auto at = reinterpret_cast<std::uintptr_t>(write.at);
    const std::uintptr_t first = std::max(start, at);
    const std::uintptr_t last = std::min(end, at + write.bytes.size());
    // Only the overlap of the two ranges is copied, and later writes overwrite earlier ones. For
    // example, reading 16 bytes from 0x1000 with 8 bytes posted at 0x100c copies 4 bytes into out
    // at offset 12.
    if (first < last) std::memcpy(out.data() + (first - start), write.bytes.data() + (first - at), last - first);
  }
  return out;
}

void PostedWrites::deliver() {
  for (const Write& write : writes_) std::memcpy(write.at, write.bytes.data(), write.bytes.size());
  writes_.clear();
}

void PostedWrites::drop(const std::uint8_t* start, std::size_t length) {
  const auto from = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t to = from + length;
  std::erase_if(writes_, [&](const Write& write) {
    const auto at = reinterpret_cast<std::uintptr_t>(write.at);
    // Any overlap drops the whole write, including its bytes outside the range.
    return at < to && at + write.bytes.size() > from;
  });
}

}  // namespace testing_support::sim
