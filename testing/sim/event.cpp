/*
 * Renders each simulator event as one line of text for traces and messages. describe picks a
 * format by Event::Kind. Opens, closes, ioctls, maps and unmaps get outcome appended, which is
 * empty on success. Attach ioctls also show mapping_place.
 */
#include "ipu-sim/event.hpp"

#include <string_view>

#include <fmt/format.h>

#include "ipu-driver/registers.hpp"

namespace testing_support::sim {

namespace {

// {0x0a, 0xff} gives "[0a ff]"; an empty vector gives "[]".
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
  return out + "]";
}

std::string outcome(const Event& event) {
  // A zero result is treated as success and adds nothing; otherwise, e.g. result -1 with error 22,
  // it gives " -> -1 (errno 22)".
  if (event.result == 0) return {};
  return fmt::format(" -> {} (errno {})", event.result, event.error);
}

}  // namespace

std::string mapping_place(std::uint32_t number, std::uint64_t offset) {
  // Mapping number 0 means none; otherwise (3, 0x1000) gives "mapping=3+0x1000".
  if (number == 0) return "mapping=none";
  return fmt::format("mapping={}+0x{:x}", number, offset);
}

std::string describe(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Open: {
      // Indexed by the numeric value of event.signals, which must be 0, 1 or 2.
      constexpr std::string_view masks[] = {"none", "some", "all"};
      return fmt::format("open {} flags=0x{:x} blocked={}{}", event.path, event.flags,
                         masks[static_cast<int>(event.signals)], outcome(event));
    }
    case Event::Kind::Close:
      return "close" + outcome(event);
    case Event::Kind::Ioctl:
      // An attach request with a pointer argument is shown by its decoded fields. Other pointer
      // arguments show their raw bytes, and plain arguments show their value.
      if (event.request == ipu::driver::request::kAttachHostBuffer && event.pointer_argument)
        return fmt::format("ioctl 0x{:x} index={} size=0x{:x} {}{}", event.request, event.attach_index,
                           event.attach_size, mapping_place(event.attach_mapping, event.attach_mapping_offset),
                           outcome(event));
      if (event.pointer_argument)
        return fmt::format("ioctl 0x{:x} {}{}", event.request, hex_bytes(event.argument_bytes), outcome(event));
      return fmt::format("ioctl 0x{:x} {}{}", event.request, event.argument, outcome(event));
    case Event::Kind::Map:
      return fmt::format("map {} 0x{:x}{}", event.bar ? "bar" : "host", event.length, outcome(event));
    case Event::Kind::Unmap:
      return fmt::format("unmap {} 0x{:x}{}", event.bar ? "bar" : "host", event.length, outcome(event));
    case Event::Kind::Read:
      return fmt::format("read 0x{:x} = 0x{:x}", event.offset, event.value);
    case Event::Kind::Write:
      return fmt::format("write 0x{:x} 0x{:x}", event.offset, event.value);
    case Event::Kind::Sleep:
      return fmt::format("sleep {}", event.microseconds);
    case Event::Kind::Fence:
      return "fence";
  }
  // Reached only when kind holds a value outside the enumerators listed.
  return {};
}

}  // namespace testing_support::sim
