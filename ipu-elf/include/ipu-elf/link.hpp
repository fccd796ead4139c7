#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ipu-platform/elf.hpp"

namespace ipu::elf {

struct LinkOptions {
  std::uint32_t image_base = 0x4c000;
  std::string entry_symbol{};
  std::vector<std::string> retained_symbols{};
  // Symbols defined from outside; they replace defined symbols of the same name.
  std::map<std::string, std::uint32_t> externals{};
  bool operator==(const LinkOptions&) const = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes{};  // byte i lies at address base + i
  std::map<std::string, std::uint32_t, std::less<>> symbols{};  // by name, byte-wise
  bool operator==(const LinkedImage&) const = default;
};

// Links kernel objects (each the whole file, in link order) into one tile image.
LinkedImage link(std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options);
LinkedImage link(const std::vector<std::vector<std::uint8_t>>& objects, const LinkOptions& options);

// A set of (object index, section index) pairs, one bit per section of each object.
class SectionSet {
 public:
  explicit SectionSet(std::span<const platform::elf::Object> objects);
  bool contains(std::size_t object_index, std::uint64_t section_index) const;
  // False when the pair was already there; the section index must be inside its object's table.
  bool insert(std::size_t object_index, std::uint64_t section_index);
  std::size_t size() const { return size_; }

 private:
  std::vector<std::size_t> start_{};  // first bit of each object
  std::vector<bool> bits_{};
  std::size_t size_ = 0;
};

// The sections reachable from the roots through relocations. Fails on two non-local
// definitions of one name, and on a root without a non-local definition.
SectionSet reachable_sections(std::span<const platform::elf::Object> objects, std::span<const std::string> roots);

struct PlacedSection {
  std::size_t object_index = 0;
  std::uint32_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;  // address - image base
  std::size_t size = 0;
  bool operator==(const PlacedSection&) const = default;
};

// Laid-out sections in layout order, with an index by (object, section) for constant-time
// lookups.
class Placements {
 public:
  explicit Placements(std::span<const platform::elf::Object> objects);
  void add(const PlacedSection& placed);
  // Null when the section was not laid out (or lies outside its object's table).
  const PlacedSection* find(std::size_t object_index, std::uint64_t section_index) const;
  const std::vector<PlacedSection>& sections() const { return placed_; }

 private:
  std::vector<std::size_t> start_{};
  std::vector<std::size_t> counts_{};
  std::vector<std::uint32_t> slot_{};  // placed index + 1, 0 when not placed
  std::vector<PlacedSection> placed_{};
};

// The placed section of the pair, or Link "symbol refers to discarded section".
const PlacedSection& placement(const Placements& placements, std::size_t object_index, std::uint64_t section_index);

// The smallest offset at or after `offset` whose address base + offset is a multiple of
// `alignment`.
std::size_t align_image_offset(std::uint32_t base, std::size_t offset, std::size_t alignment);
// `value` rounded up to a multiple of `alignment` (a power of two).
std::size_t align(std::size_t value, std::size_t alignment);

}  // namespace ipu::elf
