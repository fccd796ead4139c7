#pragma once

// Builds ELF files for tests: relocatable kernel objects (sections, symbols, REL and RELA
// relocations) and executables (PT_LOAD program headers), 32- or 64-bit, either byte order.
// `build()` returns the bytes together with where every header and table entry went, so that a
// test can patch any field to make a broken file.
//
//   ElfBuilder b;                                    // ELF32 little-endian, machine 248, ET_REL
//   auto text = b.add_text(".text", {0, 0, 0, 0});
//   b.add_symbol({.name = "main", .type = elf::kSymbolFunction, .binding = elf::kBindGlobal,
//                 .section = text});
//   b.add_rela(text, {.offset = 0, .type = 4, .symbol = 1, .addend = 8});
//   std::vector<std::uint8_t> bytes = b.build().bytes;
//
//   ElfBuilder e({.type = 2, .entry = 0x4c010});     // a per-tile executable
//   e.add_load(0x4c010, code_bytes);                 // memory size = file size
//   e.add_load(0x60000, {}, 0x100);                  // zero-filled memory only

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-platform/elf.hpp"

namespace testing_support {

namespace elf = ipu::platform::elf;

struct ElfOptions {
  bool elf64 = false;
  bool big_endian = false;
  std::uint16_t type = 1;  // 1 relocatable, 2 executable
  std::uint16_t machine = 248;
  std::uint64_t entry = 0;
  std::uint32_t flags = 0;
  // Emit no section header table at all (segments only).
  bool no_sections = false;
};

struct ElfSection {
  std::string name{};
  std::uint32_t type = elf::kSectionProgBits;
  std::uint64_t flags = 0;
  std::vector<std::uint8_t> data{};  // the file bytes; ignored for no-bits sections
  std::uint64_t size = 0;          // no-bits sections only: their memory size
  std::uint64_t alignment = 1;
  std::uint64_t address = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entry_size = 0;
};

struct ElfSymbol {
  std::string name{};
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t type = elf::kSymbolNoType;
  std::uint8_t binding = elf::kBindLocal;
  std::uint8_t other = 0;
  // The raw section field (a section index, or 0, 0xfff1, 0xfff2 ...).
  std::uint32_t section = 0;
  // When set, the field holds 0xffff and this index goes to the extended index table.
  std::optional<std::uint32_t> extended_section{};
};

struct ElfRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;  // index into the symbol table (1 = the first added symbol)
  std::int64_t addend = 0;   // RELA only
};

struct ElfSegment {
  std::uint32_t type = elf::kSegmentLoad;
  std::uint32_t flags = 7;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;  // defaults to the virtual address when 0
  std::vector<std::uint8_t> bytes{};   // file bytes
  std::uint64_t memory_size = 0;       // defaults to the file size when 0
  std::uint64_t alignment = 4;
};

// Field names for patching, per table; the builder knows their width and place in each class.
enum class HeaderField { Class, Data, Version, Type, Machine, Entry, ProgramOffset, SectionOffset, Flags,
                         HeaderSize, ProgramEntrySize, ProgramCount, SectionEntrySize, SectionCount, NamesIndex };
enum class SectionField { Name, Type, Flags, Address, Offset, Size, Link, Info, Alignment, EntrySize };
enum class SymbolField { Name, Value, Size, Info, Other, Section };
enum class SegmentField { Type, Flags, Offset, VirtualAddress, PhysicalAddress, FileSize, MemorySize, Alignment };
enum class RelocationField { Offset, Info, Addend };

struct BuiltElf {
  std::vector<std::uint8_t> bytes;
  bool elf64 = false;
  bool big_endian = false;
  std::uint64_t section_headers = 0;  // file offset of the section header table
  std::uint64_t program_headers = 0;
  std::uint64_t symbol_table = 0;  // file offset of the symbol table (0: none)
  std::uint32_t symbol_table_index = 0;
  std::uint32_t string_table_index = 0;
  std::uint32_t names_index = 0;
  std::uint32_t extended_index_table = 0;
  struct Table {
    std::uint32_t target;
    bool rela;
    std::uint32_t index;  // the table's own section index
  };
  std::vector<Table> relocation_tables;  // in header order
  std::vector<std::uint64_t> section_data;  // file offset of each section's data, by index

  // The section index of the REL or RELA table that relocates `target` (0: none).
  std::uint32_t relocation_table(std::uint32_t target, bool rela = true) const;

  // Stores `value` into the field in the file's byte order.
  void set(std::uint64_t offset, unsigned width, std::uint64_t value);
  void set(HeaderField field, std::uint64_t value);
  void set(std::uint32_t section, SectionField field, std::uint64_t value);
  void set_symbol(std::uint32_t symbol, SymbolField field, std::uint64_t value);
  void set_segment(std::uint32_t segment, SegmentField field, std::uint64_t value);
  // Entry `entry` of relocation table section `table`.
  void set_relocation(std::uint32_t table, std::uint32_t entry, RelocationField field, std::uint64_t value);
  // The file offset and width of a field.
  std::pair<std::uint64_t, unsigned> where(HeaderField field) const;
  std::pair<std::uint64_t, unsigned> where(std::uint32_t section, SectionField field) const;
  std::pair<std::uint64_t, unsigned> where_symbol(std::uint32_t symbol, SymbolField field) const;
  std::pair<std::uint64_t, unsigned> where_segment(std::uint32_t segment, SegmentField field) const;
  std::pair<std::uint64_t, unsigned> where_relocation(std::uint32_t table, std::uint32_t entry,
                                                      RelocationField field) const;
};

class ElfBuilder {
 public:
  explicit ElfBuilder(ElfOptions options = {});

  // Sections are numbered from 1 in the order added; the builder's own tables (relocation
  // tables, .symtab, .symtab_shndx, .strtab, .shstrtab) follow them.
  std::uint32_t add_section(ElfSection section);
  std::uint32_t add_text(std::string name, std::vector<std::uint8_t> data, std::uint64_t alignment = 4);
  std::uint32_t add_data(std::string name, std::vector<std::uint8_t> data, std::uint64_t alignment = 4);
  std::uint32_t add_rodata(std::string name, std::vector<std::uint8_t> data, std::uint64_t alignment = 4);
  std::uint32_t add_bss(std::string name, std::uint64_t size, std::uint64_t alignment = 4);

  // Symbols are numbered from 1 in the order added (0 is the null symbol).
  std::uint32_t add_symbol(ElfSymbol symbol);
  // A global function or object symbol at `value` in `section`.
  std::uint32_t add_function(std::string name, std::uint32_t section, std::uint64_t value = 0,
                             std::uint8_t binding = elf::kBindGlobal);
  std::uint32_t add_object(std::string name, std::uint32_t section, std::uint64_t value = 0,
                           std::uint8_t binding = elf::kBindGlobal);
  // An undefined global reference.
  std::uint32_t add_undefined(std::string name);

  // One REL or RELA table per relocated section (a section may have both).
  void add_rel(std::uint32_t section, ElfRelocation relocation);
  void add_rela(std::uint32_t section, ElfRelocation relocation);

  void add_segment(ElfSegment segment);
  // A PT_LOAD segment; memory size = file size when 0.
  void add_load(std::uint64_t virtual_address, std::vector<std::uint8_t> bytes, std::uint64_t memory_size = 0);

  // Always emit a symbol table, even an empty one.
  void force_symbol_table() { force_symbol_table_ = true; }

  BuiltElf build() const;

 private:
  struct Table {
    std::uint32_t target;
    bool rela;
    std::vector<ElfRelocation> entries;
  };
  // The steps of build(), in the order it takes them.
  std::uint32_t number_sections(BuiltElf& built) const;
  std::vector<ElfSection> section_contents(const BuiltElf& built, std::uint32_t section_count) const;
  ElfSection relocation_section(const Table& table, std::uint32_t symbol_table) const;
  void add_symbol_tables(const BuiltElf& built, std::vector<ElfSection>& all) const;
  std::vector<std::uint32_t> name_sections(const BuiltElf& built, std::vector<ElfSection>& all) const;
  std::vector<std::uint64_t> lay_out(BuiltElf& built, const std::vector<ElfSection>& all) const;
  void write_contents(BuiltElf& built, const std::vector<ElfSection>& all,
                      std::span<const std::uint64_t> segment_offsets) const;
  void write_file_header(BuiltElf& built, std::uint32_t section_count) const;
  void write_section_headers(BuiltElf& built, const std::vector<ElfSection>& all,
                             std::span<const std::uint32_t> name_offsets) const;
  void write_program_headers(BuiltElf& built, std::span<const std::uint64_t> segment_offsets) const;
  bool has_symbol_table() const;
  std::uint32_t end_of_locals() const;

  ElfOptions options_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<Table> tables_;
  std::vector<ElfSegment> segments_;
  bool force_symbol_table_ = false;
};

// A kernel object with a function named `name` and `symbols` - 1 undefined symbols named by
// overlapping suffixes of it: symbol i starts (i * step) % name.size() bytes into it. Its symbols
// print far more names than the file holds. With `defined` the others are global functions in
// .text too, which a link reads by name.
std::vector<std::uint8_t> overlapping_suffix_object(const std::string& name, std::uint32_t symbols,
                                                    std::uint32_t step, bool defined = false);
// The one that once made object-inspect copy gigabytes: 512 suffixes, 16 bytes apart, of an
// 8192-byte name.
std::vector<std::uint8_t> overlapping_suffix_object();

}  // namespace testing_support
