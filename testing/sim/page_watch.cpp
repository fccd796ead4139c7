/*
 * Keeps a snapshot of host memory for each page index and later reports the first byte offset
 * where the memory differs from it; take records or replaces a snapshot, and first_change compares
 * live memory against it.
 */
#include "ipu-sim/page_watch.hpp"

#include <algorithm>
#include <utility>

namespace testing_support::sim {

void PageWatch::take(std::uint32_t index, std::span<const std::uint8_t> memory) {
  Page& page = pages_[index];
  page.address = memory.data();
  page.bytes.assign(memory.begin(), memory.end());
}

void PageWatch::take(std::uint32_t index, const std::uint8_t* address, std::vector<std::uint8_t> copy) {
  pages_[index] = Page{address, std::move(copy)};
}

std::optional<std::size_t> PageWatch::first_change(std::uint32_t index, std::span<const std::uint8_t> memory) const {
  const auto found = pages_.find(index);
  // A page never taken, now at another address or of another size gives no answer rather than a
  // change.
  if (found == pages_.end() || found->second.address != memory.data() || found->second.bytes.size() != memory.size())
    return std::nullopt;
  const auto [mine, theirs] = std::mismatch(found->second.bytes.begin(), found->second.bytes.end(), memory.begin());
  if (mine == found->second.bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(mine - found->second.bytes.begin());
}

}  // namespace testing_support::sim
