/*
 * Parses arbitrary bytes as an ELF object and, when that succeeds, calls the accessors over its
 * sections, symbols, relocations and program headers. The library's own error is swallowed, so
 * only crashes, hangs or other exceptions end a run. Results are summed into sink so the reads are
 * kept.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "elf_seeds.hpp"
#include "ipu-platform/elf.hpp"
#include "testing/quiet_logs.hpp"

namespace elf = ipu::platform::elf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records are built down to debug level, so their formatting is exercised, and then dropped.
  testing_support::quiet_logs("debug");
  fuzz_seeds::write_if_asked([] { return fuzz_seeds::objects(); }, fuzz_seeds::hostile_objects);
  return 0;
}

// Any bytes: every accessor gives a value or the library's own error, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::optional<elf::Object> parsed;
  try {
    parsed.emplace(elf::Object::parse(bytes));
  } catch (const ipu::platform::Error&) {
    return 0;
  }
  const elf::Object& object = *parsed;
  std::size_t sink = 0;
  for (const elf::Section& section : object.sections()) {
    // Each group has its own try, so an error from one accessor does not skip the relocations of
    // the same section.
    try {
      (void)object.section(section.index);
      (void)section_kind(section);
      if (auto name = object.section_name(section)) sink += name->size();
      sink += object.section_data(section).size();
    } catch (const ipu::platform::Error&) {
    }
    try {
      std::size_t n = 0;
      for (const elf::Relocation r : object.relocations(section.index)) {
        sink += r.type;
        // The walk stops after 100000 entries, so a header that claims a huge table cannot stall a
        // run.
        if (++n > 100000) break;
      }
    } catch (const ipu::platform::Error&) {
    }
  }
  // This asks for the index equal to the section count, one past the last section.
  try {
    (void)object.section(object.sections().size());
  } catch (const ipu::platform::Error&) {
  }
  const std::size_t symbols = object.symbol_count() < 100000 ? object.symbol_count() : 100000;
  // The <= also tries index symbols, which is one past the last symbol when there are fewer than
  // 100000.
  for (std::size_t i = 0; i <= symbols; ++i) {
    try {
      const elf::Symbol symbol = object.symbol(i);
      if (auto name = object.symbol_name(symbol)) sink += name->size();
      sink += object.is_definition(symbol);
    } catch (const ipu::platform::Error&) {
    }
  }
  for (const elf::Section& section : object.sections()) {
    if (section.type != elf::kSectionRel && section.type != elf::kSectionRela) continue;
    try {
      const std::uint64_t count = object.relocation_count(section.index);
      for (std::uint64_t e = 0; e < count && e < 100000; ++e) sink += object.relocation(section.index, e).symbol;
    } catch (const ipu::platform::Error&) {
    }
  }
  for (const elf::ProgramHeader& header : object.program_headers()) {
    try {
      sink += object.segment_data(header).size();
    } catch (const ipu::platform::Error&) {
    }
  }
  // The volatile store keeps sink live, so the values that feed it are not discarded as unused.
  volatile std::size_t keep = sink;
  (void)keep;
  return 0;
}
