#include "ipu-sim/page_watch.hpp"

#include <algorithm>
#include <cstring>

namespace testing_support::sim {

void PageWatch::take(std::uint32_t index, std::span<const std::uint8_t> memory) {
  Page& page = pages_[index];
  page.address = memory.data();
  page.bytes.assign(memory.begin(), memory.end());
}

void PageWatch::device_wrote(const std::uint8_t* at, std::size_t length) {
  // Compared as addresses: pages may share memory, and a write through one shows in the other.
  const auto from = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t to = from + length;
  for (auto& [index, page] : pages_) {
    const auto start = reinterpret_cast<std::uintptr_t>(page.address);
    const std::uintptr_t end = start + page.bytes.size();
    const std::uintptr_t first = std::max(start, from);
    const std::uintptr_t last = std::min(end, to);
    if (first < last) std::memcpy(page.bytes.data() + (first - start), page.address + (first - start), last - first);
  }
}

std::optional<std::size_t> PageWatch::first_change(std::uint32_t index, std::span<const std::uint8_t> memory) const {
  const auto found = pages_.find(index);
  if (found == pages_.end() || found->second.address != memory.data() || found->second.bytes.size() != memory.size())
    return std::nullopt;
  const auto [mine, theirs] = std::mismatch(found->second.bytes.begin(), found->second.bytes.end(), memory.begin());
  if (mine == found->second.bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(mine - found->second.bytes.begin());
}

}  // namespace testing_support::sim
