#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testing_support::sim {

// The application's writes into host memory, held back until the host's next fence: the device's
// writes are posted, so a host that reads before fencing reads what the memory held before them.
// The device itself sees its own writes at once.
class PostedWrites {
 public:
  // The device writes `bytes` at `at`.
  void post(std::uint8_t* at, std::span<const std::uint8_t> bytes);
  // What the device reads at `from`: the host memory with the device's posted writes over it.
  std::vector<std::uint8_t> read(const std::uint8_t* from, std::size_t length) const;
  // The host fenced: every posted write lands, in the order it was made.
  void deliver();
  // Memory [start, start + length) is gone; writes into it are dropped.
  void drop(const std::uint8_t* start, std::size_t length);
  bool empty() const { return writes_.empty(); }

 private:
  struct Write {
    std::uint8_t* at = nullptr;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Write> writes_;
};

}  // namespace testing_support::sim
