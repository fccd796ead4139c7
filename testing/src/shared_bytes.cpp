/*
 * Builds ELF objects and configuration images in which many headers, sections, segments or symbol
 * names describe the same bytes. ELF cases start from an ElfBuilder output and then patch the
 * built bytes. Header tables are copied to the end of the file and the ELF header is repointed at
 * the copy, and section or segment fields are rewritten so that they overlap. Configuration images
 * are written byte by byte, lowest byte first.
 */
#include "testing/shared_bytes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "ipu-platform/elf.hpp"
#include "testing/package_fixtures.hpp"

namespace testing_support {

namespace {

// The file grows to a multiple of 8, then `table` and `copies` copies of `entry` follow.
std::uint64_t append_table(std::vector<std::uint8_t>& bytes, std::uint64_t table, std::uint64_t size,
                           std::uint64_t entry, std::uint64_t entry_size, std::uint32_t copies) {
  // Padding rounds the size up to a multiple of 8, so the new table starts aligned: a 1001-byte
  // file grows to 1008.
  bytes.resize((bytes.size() + 7) / 8 * 8);
  const std::uint64_t at = bytes.size();
  // The old table and the entry are copied out first, because inserting a range of this vector
  // into itself would use iterators that growing the vector invalidates.
  const std::vector<std::uint8_t> old(bytes.begin() + static_cast<std::ptrdiff_t>(table),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(table + size));
  const std::vector<std::uint8_t> one(bytes.begin() + static_cast<std::ptrdiff_t>(entry),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(entry + entry_size));
  bytes.insert(bytes.end(), old.begin(), old.end());
  bytes.reserve(bytes.size() + copies * one.size());
  for (std::uint32_t i = 0; i < copies; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  return at;
}

// A name of `bytes` printable characters whose suffixes of different starts differ early.
std::string long_name(std::size_t bytes) {
  std::string name(bytes, ' ');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(33 + i % 89);
  return name;
}

}  // namespace

void add_section_header_copies(BuiltElf& built, std::uint32_t section, std::uint32_t copies) {
  const std::uint64_t count = elf::Object::parse(built.bytes).sections().size();
  const std::uint64_t entry = built.elf64 ? 64 : 40;
  built.section_headers = append_table(built.bytes, built.section_headers, count * entry,
                                       built.section_headers + section * entry, entry, copies);
  built.set(HeaderField::SectionOffset, built.section_headers);
  const std::uint64_t total = count + copies;
  // From 0xff00 on, the header's count field holds 0 and the real count goes into section 0's size
  // field, as ELF's extended section numbering requires.
  built.set(HeaderField::SectionCount, total < 0xff00 ? total : 0);
  if (total >= 0xff00) built.set(0, SectionField::Size, total);
}

void add_program_header_copies(BuiltElf& built, std::uint32_t segment, std::uint32_t copies) {
  const std::uint64_t count = elf::Object::parse(built.bytes).program_headers().size();
  // Program headers get no such extension here, so a total of 0xffff or more throws rather than
  // writing a count that would not fit.
  if (count + copies >= 0xffff) throw std::out_of_range("program header count needs the extended field");
  const std::uint64_t entry = built.elf64 ? 56 : 32;
  built.program_headers = append_table(built.bytes, built.program_headers, count * entry,
                                       built.program_headers + segment * entry, entry, copies);
  built.set(HeaderField::ProgramOffset, built.program_headers);
  built.set(HeaderField::ProgramCount, count + copies);
}

std::vector<std::uint8_t> shared_relocation_object(std::uint32_t headers, std::uint32_t entries) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  const auto main = b.add_function("main", text);
  for (std::uint32_t i = 0; i < entries; ++i) b.add_rel(text, {.offset = 0, .type = 4, .symbol = main});
  BuiltElf built = b.build();
  // The original relocation section header plus headers - 1 copies gives `headers` section
  // headers, all naming the one table of `entries` relocations.
  add_section_header_copies(built, built.relocation_table(text, false), headers - 1);
  return built.bytes;
}

std::vector<std::uint8_t> shared_data_object(std::uint32_t sections, std::size_t bytes) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  b.add_function("main", text);
  const auto first = b.add_data(".data", random_bytes(bytes, 26));
  for (std::uint32_t i = 1; i < sections; ++i) b.add_data(".data", {});
  for (std::uint32_t i = 0; i < sections; ++i) {
    const auto symbol = b.add_object(fmt::format("d{}", i), first + i);
    b.add_rel(text, {.offset = 0, .type = 4, .symbol = symbol});
  }
  BuiltElf built = b.build();
  // Each later section is pointed at the first section's data and given its size, so all
  // `sections` sections share one block of `bytes` random bytes that the file holds only once.
  for (std::uint32_t i = 1; i < sections; ++i) {
    built.set(first + i, SectionField::Offset, built.section_data[first]);
    built.set(first + i, SectionField::Size, bytes);
  }
  return built.bytes;
}

std::vector<std::uint8_t> overlapping_segments_elf(std::uint32_t segments, std::size_t size,
                                                   std::uint64_t address) {
  constexpr std::uint64_t kStep = 16;
  ElfBuilder e({.type = 2, .entry = address, .no_sections = true});
  // The data holds 16 extra bytes per segment, so every shifted window stays inside it: 3 segments
  // of 100 bytes need 148 bytes, and the last one starts 32 bytes in and ends at 132.
  e.add_load(address, random_bytes(size + segments * kStep, 26));
  BuiltElf built = e.build();
  add_program_header_copies(built, 0, segments - 1);
  const auto [at, width] = built.where_segment(0, SegmentField::Offset);
  std::uint64_t offset = 0;
  // The offset is read lowest byte first, over the width that where_segment reports.
  for (unsigned k = 0; k < width; ++k) offset |= std::uint64_t{built.bytes[at + k]} << (8 * k);
  for (std::uint32_t i = 0; i < segments; ++i) {
    built.set_segment(i, SegmentField::Offset, offset + i * kStep);
    built.set_segment(i, SegmentField::FileSize, size);
    built.set_segment(i, SegmentField::MemorySize, size);
  }
  return built.bytes;
}

std::vector<std::uint8_t> suffix_named_definitions(std::uint32_t symbols, std::size_t name_bytes) {
  return overlapping_suffix_object(long_name(name_bytes), symbols, 16, true);
}

std::vector<std::uint8_t> shared_name_symbols(std::uint32_t symbols, std::size_t name_bytes) {
  return overlapping_suffix_object(long_name(name_bytes), symbols, 0);
}

std::vector<std::uint8_t> configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  // An image is 8 magic bytes, a 32-bit count, and one offset/value pair of 32-bit words per
  // write: 2 writes make 8 + 4 + 16 = 28 bytes, as the reserve computes.
  std::vector<std::uint8_t> image = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  image.reserve(12 + 8 * writes.size());
  auto put = [&image](std::uint32_t word) {
    for (unsigned k = 0; k < 4; ++k) image.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
  };
  put(static_cast<std::uint32_t>(writes.size()));
  for (const auto& [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return image;
}

std::vector<std::uint8_t> scratch_configuration(std::uint32_t writes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(writes);
  // Every write goes to the same offset 0x2000, with values 0 to writes - 1.
  for (std::uint32_t i = 0; i < writes; ++i) pairs[i] = {0x2000, i};
  return configuration_image(pairs);
}

std::vector<std::uint8_t> overclaiming_configuration(std::uint32_t writes) {
  std::vector<std::uint8_t> image = scratch_configuration(writes);
  // All 0xff in the count claims 4294967295 writes, while only `writes` pairs follow.
  std::fill_n(image.begin() + 8, 4, 0xff);  // the count
  return image;
}

}  // namespace testing_support
