#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::sim {

enum class SignalMask : std::uint8_t { None, Some, All };

struct Event {
  enum class Kind : std::uint8_t { Open, Close, Ioctl, Map, Unmap, Read, Write, Sleep, Fence };
  Kind kind = Kind::Read;
  std::chrono::nanoseconds at{0};  // the device's virtual time when the call ended
  int result = 0;  // the call's return value (Open, Close, Ioctl, Unmap; Map: 0 or -1)
  int error = 0;   // errno of a failed call
  // Open
  std::string path;
  int flags = 0;  // Open: open flags; Map: mapping flags
  SignalMask signals = SignalMask::None;
  // Ioctl
  unsigned long request = 0;
  std::uint64_t argument = 0;              // integer argument
  std::vector<std::uint8_t> argument_bytes;  // what an address argument points to (mailbox: the request)
  bool pointer_argument = false;
  // Map, Unmap
  bool bar = false;
  std::size_t length = 0;
  // Attach: where the memory lies, as the number of the mapping (from 1, in the order the
  // mappings were made) and the offset in it; mapping 0 when it lies in none.
  std::uint32_t attach_index = 0;
  std::uint32_t attach_size = 0;
  std::uint32_t attach_mapping = 0;
  std::uint64_t attach_mapping_offset = 0;
  // Read, Write
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  // Sleep
  std::uint32_t microseconds = 0;
};

// One line per event, e.g. "write 0x302c 0x1", "ioctl 0xed22 0", "map bar 0x80000".
// An attach shows the index, the size and the mapping the memory lies in, never a host address.
std::string describe(const Event& event);
// Where attached memory lies, as events show it: "mapping=N+0xOFFSET", or "mapping=none".
std::string mapping_place(std::uint32_t number, std::uint64_t offset);

}  // namespace testing_support::sim
