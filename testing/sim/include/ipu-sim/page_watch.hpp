#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace testing_support::sim {

// What each attached host page must hold when the host hands the device a credit: what it held
// at the host's last fence, or when it was attached, whichever came later. The device's own
// writes are posted and land only at a fence, so a host that writes after its fence shows up as
// a difference.
class PageWatch {
 public:
  // From now on `memory`, attached under `index`, must keep what it holds now.
  void take(std::uint32_t index, std::span<const std::uint8_t> memory);
  // The same with a copy of the memory taken earlier.
  void take(std::uint32_t index, const std::uint8_t* address, std::vector<std::uint8_t> copy);
  // The offset of the first byte of `memory` that differs from what the page must hold; none
  // when it matches or when nothing was taken for this index and memory.
  std::optional<std::size_t> first_change(std::uint32_t index, std::span<const std::uint8_t> memory) const;
  void clear() { pages_.clear(); }

 private:
  struct Page {
    const std::uint8_t* address = nullptr;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::uint32_t, Page> pages_;
};

}  // namespace testing_support::sim
