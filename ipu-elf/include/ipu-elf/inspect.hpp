#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ipu::elf {

// What `object-inspect` shows of a kernel object; the JSON form keeps this member order.
struct ObjectSummary {
  std::string architecture{};
  std::vector<std::string> sections{};
  std::vector<std::string> defined_symbols{};    // sorted, duplicates kept
  std::vector<std::string> undefined_symbols{};  // sorted, duplicates kept
  std::vector<std::uint32_t> relocation_types{};  // ascending, distinct
  bool operator==(const ObjectSummary&) const = default;
};

// Checks that `bytes` is a little-endian ELF32 object for machine 248 and summarises it.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);

// The summary as indented JSON (two spaces a level, no final newline).
std::string to_json(const ObjectSummary& summary);

}  // namespace ipu::elf
