#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ipu::elf {

// The largest kernel object read whole: far beyond the code and data of any tile (624 KiB), so
// only a broken or endless file reaches it.
inline constexpr std::size_t kObjectFileBound = std::size_t{64} << 20;

// What `object-inspect` shows of a kernel object; the JSON form keeps this member order.
struct ObjectSummary {
  std::string architecture{};
  std::vector<std::string> sections{};
  std::vector<std::string> defined_symbols{};    // sorted, duplicates kept
  std::vector<std::string> undefined_symbols{};  // sorted, duplicates kept
  std::vector<std::uint32_t> relocation_types{};  // ascending, distinct
  bool operator==(const ObjectSummary&) const = default;
};

// The same summary with its names as views: of the object's bytes when made by `view_object`,
// so it is valid only while those bytes are.
struct ObjectSummaryView {
  std::string_view architecture{};
  std::vector<std::string_view> sections{};
  std::vector<std::string_view> defined_symbols{};
  std::vector<std::string_view> undefined_symbols{};
  std::vector<std::uint32_t> relocation_types{};
  bool operator==(const ObjectSummaryView&) const = default;
};

// An object's bytes with their summary as views of them. Moving keeps the views valid, as the
// bytes stay where they are; a copy would not, so there is none.
struct InspectedObject {
  std::vector<std::uint8_t> bytes{};
  ObjectSummaryView summary{};

  InspectedObject() = default;
  InspectedObject(InspectedObject&&) = default;
  InspectedObject& operator=(InspectedObject&&) = default;
  InspectedObject(const InspectedObject&) = delete;
  InspectedObject& operator=(const InspectedObject&) = delete;
};

// Checks that `bytes` is a little-endian ELF32 object for machine 248 and summarises it.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);
ObjectSummaryView view_object(std::span<const std::uint8_t> bytes);
// The same, taking over the bytes the views point into.
InspectedObject view_owned_object(std::vector<std::uint8_t> bytes);

// The summary as indented JSON (two spaces a level, no final newline).
std::string to_json(const ObjectSummary& summary);

// The same JSON handed to `sink` piece by piece as it is produced, so that memory does not grow
// with the output.
void write_json(const ObjectSummaryView& summary, const std::function<void(std::string_view)>& sink);

}  // namespace ipu::elf
