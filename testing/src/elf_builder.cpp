/*
 * Builds ELF images in memory for tests, in either class and byte order, from sections, symbols,
 * relocations and segments added in any order. build() runs fixed passes: number_sections assigns
 * every section index, section_contents and name_sections fill section bytes and the name table,
 * lay_out sizes the file and places each part, and the write passes copy data and fill headers.
 * The resulting BuiltElf keeps the offsets it was laid out with, so its where and set methods can
 * find and overwrite single header, symbol, segment or relocation fields afterwards to make
 * unusual files. overlapping_suffix_object uses that to point many symbol names into one long
 * string.
 */
#include "testing/elf_builder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

// Stores the low width bytes of value at offset, most significant first when big is set: width 2
// and value 0x1234 give 12 34 big-endian and 34 12 little-endian. The bounds test is split in two
// so offset plus width cannot wrap, and a field past the buffer throws rather than growing it.
void put(std::vector<std::uint8_t>& out, std::uint64_t offset, unsigned width, std::uint64_t value, bool big) {
  if (offset > out.size() || width > out.size() - offset) throw std::out_of_range("ELF field outside the file");
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = big ? 8 * (width - 1 - i) : 8 * i;
    out[static_cast<std::size_t>(offset) + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// Sizes of the two classes.
std::uint64_t word_size(bool wide) { return wide ? 8 : 4; }
std::uint64_t header_size(bool wide) { return wide ? 64 : 52; }
std::uint64_t section_entry_size(bool wide) { return wide ? 64 : 40; }
std::uint64_t program_entry_size(bool wide) { return wide ? 56 : 32; }
std::uint64_t symbol_entry_size(bool wide) { return wide ? 24 : 16; }

// Rounds up to a multiple of alignment; 0 and 1 leave the value as is, and 53 aligned to 8 gives
// 56.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// A string table under construction; offset 0 is the empty name.
struct Strings {
  // Starts with a single zero byte so offset 0 reads as the empty string.
  std::vector<std::uint8_t> bytes{0};
  // Appends text and a terminator and returns where it starts; a repeated name is appended again,
  // not shared. From {0}, adding "ab" returns 1, leaves 0 a b 0, and the next name starts at 4.
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return offset;
  }
};

}  // namespace

ElfBuilder::ElfBuilder(ElfOptions options) : options_(options) {}

// Returns the section's header index: index 0 is the null section, so the first section added is
// 1, the number symbols and relocations use to name it.
std::uint32_t ElfBuilder::add_section(ElfSection section) {
  sections_.push_back(std::move(section));
  return static_cast<std::uint32_t>(sections_.size());
}

std::uint32_t ElfBuilder::add_text(std::string name, std::vector<std::uint8_t> data, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .type = elf::kSectionProgBits,
                      .flags = elf::kFlagAlloc | elf::kFlagExecute, .data = std::move(data), .alignment = alignment});
}

std::uint32_t ElfBuilder::add_data(std::string name, std::vector<std::uint8_t> data, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .type = elf::kSectionProgBits,
                      .flags = elf::kFlagAlloc | elf::kFlagWrite, .data = std::move(data), .alignment = alignment});
}

std::uint32_t ElfBuilder::add_rodata(std::string name, std::vector<std::uint8_t> data, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .type = elf::kSectionProgBits, .flags = elf::kFlagAlloc,
                      .data = std::move(data), .alignment = alignment});
}

// NoBits sections carry only a size: they take no file bytes, and their header size comes from
// size rather than data.
std::uint32_t ElfBuilder::add_bss(std::string name, std::uint64_t size, std::uint64_t alignment) {
  return add_section({.name = std::move(name), .type = elf::kSectionNoBits,
                      .flags = elf::kFlagAlloc | elf::kFlagWrite, .size = size, .alignment = alignment});
}

// Returns the symbol's table index; entry 0 is the null symbol, so the first symbol added is 1.
std::uint32_t ElfBuilder::add_symbol(ElfSymbol symbol) {
  symbols_.push_back(std::move(symbol));
  return static_cast<std::uint32_t>(symbols_.size());
}

std::uint32_t ElfBuilder::add_function(std::string name, std::uint32_t section, std::uint64_t value,
                                       std::uint8_t binding) {
  return add_symbol({.name = std::move(name), .value = value, .type = elf::kSymbolFunction, .binding = binding,
                     .section = section});
}

std::uint32_t ElfBuilder::add_object(std::string name, std::uint32_t section, std::uint64_t value,
                                     std::uint8_t binding) {
  return add_symbol({.name = std::move(name), .value = value, .type = elf::kSymbolObject, .binding = binding,
                     .section = section});
}

// Leaves section, type and value at their defaults and sets only a global binding.
std::uint32_t ElfBuilder::add_undefined(std::string name) {
  return add_symbol({.name = std::move(name), .binding = elf::kBindGlobal});
}

// Relocations without addends go to one table per target section; the addend is zeroed because
// such entries have no room for it. A target may also have a separate rela table, and the two are
// never merged.
void ElfBuilder::add_rel(std::uint32_t section, ElfRelocation relocation) {
  relocation.addend = 0;
  for (auto& t : tables_)
    if (t.target == section && !t.rela) return t.entries.push_back(relocation);
  tables_.push_back({section, false, {relocation}});
}

// As add_rel, but entries keep their addend and go to the target's rela table.
void ElfBuilder::add_rela(std::uint32_t section, ElfRelocation relocation) {
  for (auto& t : tables_)
    if (t.target == section && t.rela) return t.entries.push_back(relocation);
  tables_.push_back({section, true, {relocation}});
}

void ElfBuilder::add_segment(ElfSegment segment) { segments_.push_back(std::move(segment)); }

// A memory_size of 0 is written as the byte count when program headers are filled.
void ElfBuilder::add_load(std::uint64_t virtual_address, std::vector<std::uint8_t> bytes, std::uint64_t memory_size) {
  add_segment({.virtual_address = virtual_address, .bytes = std::move(bytes), .memory_size = memory_size});
}

// The passes depend on their order: indices must exist before contents refer to them, and lay_out
// must size bytes before any write, since put throws for fields outside the buffer. Every call
// lays the file out afresh from the added parts.
BuiltElf ElfBuilder::build() const {
  BuiltElf built;
  built.elf64 = options_.elf64;
  built.big_endian = options_.big_endian;
  const std::uint32_t section_count = number_sections(built);
  std::vector<ElfSection> all = section_contents(built, section_count);
  const std::vector<std::uint32_t> name_offsets = name_sections(built, all);
  const std::vector<std::uint64_t> segment_offsets = lay_out(built, all);
  write_contents(built, all, segment_offsets);
  write_file_header(built, section_count);
  write_section_headers(built, all, name_offsets);
  write_program_headers(built, segment_offsets);
  return built;
}

// A symbol table is made when there are symbols, when a relocation table needs one to link to, or
// when forced.
bool ElfBuilder::has_symbol_table() const { return !symbols_.empty() || !tables_.empty() || force_symbol_table_; }

// User sections, relocation tables, then the symbol and string tables; returns the section
// count (0 without a section header table).
std::uint32_t ElfBuilder::number_sections(BuiltElf& built) const {
  // A .symtab_shndx section is numbered only when some symbol carries an extended section index.
  const bool has_extended = std::any_of(symbols_.begin(), symbols_.end(),
                                        [](const ElfSymbol& s) { return s.extended_section.has_value(); });
  // Indices follow the user sections: with two sections, one relocation table and some symbols,
  // the table is 3, .symtab 4, .strtab 5 and .shstrtab 6, a count of 7 with the null section.
  std::uint32_t next = static_cast<std::uint32_t>(sections_.size()) + 1;
  for (const auto& t : tables_) built.relocation_tables.push_back({t.target, t.rela, next++});
  if (has_symbol_table()) {
    built.symbol_table_index = next++;
    if (has_extended) built.extended_index_table = next++;
    built.string_table_index = next++;
  }
  if (!options_.no_sections) built.names_index = next++;
  // With no_sections the relocation and symbol table indices are still recorded in built, but the
  // count of 0 means no section header table.
  return options_.no_sections ? 0 : next;
}

// Every section's contents and header values, by index; the section names come later.
std::vector<ElfSection> ElfBuilder::section_contents(const BuiltElf& built, std::uint32_t section_count) const {
  // Sized by the count, so with no_sections it is empty and every later loop over sections does
  // nothing.
  std::vector<ElfSection> all(section_count);
  if (options_.no_sections) return all;
  // Slot 0 stays default and its header is never written, so it remains zero bytes.
  for (std::size_t i = 0; i < sections_.size(); ++i) all[i + 1] = sections_[i];
  for (std::size_t i = 0; i < tables_.size(); ++i)
    all[built.relocation_tables[i].index] = relocation_section(tables_[i], built.symbol_table_index);
  if (has_symbol_table()) add_symbol_tables(built, all);
  ElfSection& shstrtab = all[built.names_index];
  shstrtab.name = ".shstrtab";
  shstrtab.type = elf::kSectionStringTable;
  return all;
}

// Builds one .rel or .rela section named after its target, or only the prefix when the target is
// not a user section. Entries are offset, info and, for rela, addend, each one word, so an entry
// is 8 or 12 bytes in 32-bit files and 16 or 24 in 64-bit ones.
ElfSection ElfBuilder::relocation_section(const Table& t, std::uint32_t symbol_table) const {
  const bool wide = options_.elf64;
  const bool big = options_.big_endian;
  const std::uint64_t w = word_size(wide);
  ElfSection s;
  const std::string& target = t.target >= 1 && t.target <= sections_.size() ? sections_[t.target - 1].name : "";
  s.name = (t.rela ? ".rela" : ".rel") + target;
  s.type = t.rela ? elf::kSectionRela : elf::kSectionRel;
  s.flags = 0x40;
  s.link = symbol_table;
  // info names the section the relocations apply to, link the symbol table their symbol numbers
  // index.
  s.info = t.target;
  s.alignment = w;
  s.entry_size = (t.rela ? 3 : 2) * w;
  s.data.assign(t.entries.size() * s.entry_size, 0);
  for (std::size_t e = 0; e < t.entries.size(); ++e) {
    const auto& r = t.entries[e];
    const std::uint64_t at = e * s.entry_size;
    // Packing differs by class: symbol 3 with type 2 gives 0x302 in 32-bit files, the type cut to
    // 8 bits, and 0x300000002 in 64-bit files.
    const std::uint64_t info = wide ? (std::uint64_t{r.symbol} << 32) | r.type
                                    : (std::uint64_t{r.symbol} << 8) | (r.type & 0xff);
    put(s.data, at, static_cast<unsigned>(w), r.offset, big);
    put(s.data, at + w, static_cast<unsigned>(w), info, big);
    // A negative addend is stored as its two's complement bit pattern in a full word.
    if (t.rela) put(s.data, at + 2 * w, static_cast<unsigned>(w), static_cast<std::uint64_t>(r.addend), big);
  }
  return s;
}

// .symtab, .symtab_shndx when a symbol needs it, and .strtab.
void ElfBuilder::add_symbol_tables(const BuiltElf& built, std::vector<ElfSection>& all) const {
  const bool wide = options_.elf64;
  const bool big = options_.big_endian;
  const std::uint64_t symbol_entry = symbol_entry_size(wide);
  Strings strings;
  ElfSection& symtab = all[built.symbol_table_index];
  symtab.name = ".symtab";
  symtab.type = elf::kSectionSymbolTable;
  symtab.link = built.string_table_index;
  symtab.alignment = word_size(wide);
  symtab.entry_size = symbol_entry;
  symtab.info = end_of_locals();
  // One extra entry for the null symbol at index 0, left all zero.
  symtab.data.assign((symbols_.size() + 1) * symbol_entry, 0);
  // Extended indices are gathered for every symbol but kept only when a shndx section was
  // numbered.
  std::vector<std::uint8_t> extended((symbols_.size() + 1) * 4, 0);
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const auto& sym = symbols_[i];
    const std::uint64_t at = (i + 1) * symbol_entry;
    const std::uint32_t name = strings.add(sym.name);
    const std::uint8_t info = static_cast<std::uint8_t>((sym.binding << 4) | (sym.type & 0xf));
    // A symbol with an extended section stores the escape value in its 16-bit field and its real
    // index in the parallel shndx entry.
    const std::uint64_t field = sym.extended_section ? elf::kIndexExtended : sym.section;
    put(symtab.data, at, 4, name, big);
    // The classes order fields differently: 64-bit puts info, other and section before the 8-byte
    // value and size, 32-bit puts value and size first.
    if (wide) {
      put(symtab.data, at + 4, 1, info, big);
      put(symtab.data, at + 5, 1, sym.other, big);
      put(symtab.data, at + 6, 2, field, big);
      put(symtab.data, at + 8, 8, sym.value, big);
      put(symtab.data, at + 16, 8, sym.size, big);
    } else {
      put(symtab.data, at + 4, 4, sym.value, big);
      put(symtab.data, at + 8, 4, sym.size, big);
      put(symtab.data, at + 12, 1, info, big);
      put(symtab.data, at + 13, 1, sym.other, big);
      put(symtab.data, at + 14, 2, field, big);
    }
    if (sym.extended_section) put(extended, (i + 1) * 4, 4, *sym.extended_section, big);
  }
  if (built.extended_index_table != 0) {
    ElfSection& x = all[built.extended_index_table];
    x.name = ".symtab_shndx";
    x.type = elf::kSectionSymbolIndexes;
    x.link = built.symbol_table_index;
    x.alignment = 4;
    x.entry_size = 4;
    x.data = std::move(extended);
  }
  ElfSection& strtab = all[built.string_table_index];
  strtab.name = ".strtab";
  strtab.type = elf::kSectionStringTable;
  // Names gathered while writing the entries; empty names all share offset 0.
  strtab.data = strings.bytes;
}

// One past the last local symbol, as the symbol table's info field says: the null symbol
// counts as local, so 1 when no symbol added is.
std::uint32_t ElfBuilder::end_of_locals() const {
  // Symbols are kept in the order added, so a local after a global still moves the boundary: with
  // global, local, global the result is 3.
  std::uint32_t end = 1;
  for (std::size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i].binding == elf::kBindLocal) end = static_cast<std::uint32_t>(i + 2);
  return end;
}

// Fills .shstrtab; returns each section's name offset in it.
std::vector<std::uint32_t> ElfBuilder::name_sections(const BuiltElf& built, std::vector<ElfSection>& all) const {
  Strings names;
  std::vector<std::uint32_t> name_offsets(all.size(), 0);
  // Names go in by index while the null section keeps offset 0; .shstrtab's own name was set in
  // section_contents so it is included here before its data exists.
  for (std::uint32_t i = 1; i < all.size(); ++i) name_offsets[i] = names.add(all[i].name);
  if (!options_.no_sections) all[built.names_index].data = names.bytes;
  return name_offsets;
}

// File layout: header, program headers, section data, segment bytes, section headers. Sizes
// the file and returns where each segment's bytes go.
std::vector<std::uint64_t> ElfBuilder::lay_out(BuiltElf& built, const std::vector<ElfSection>& all) const {
  const bool wide = options_.elf64;
  std::uint64_t cursor = header_size(wide);
  // Program headers follow the file header directly; an offset of 0 means there are none.
  built.program_headers = segments_.empty() ? 0 : cursor;
  cursor += segments_.size() * program_entry_size(wide);
  built.section_data.assign(all.size(), 0);
  for (std::uint32_t i = 1; i < all.size(); ++i) {
    // NoBits sections get the current offset but are neither aligned nor advanced, having no file
    // bytes.
    if (all[i].type == elf::kSectionNoBits) {
      built.section_data[i] = cursor;
      continue;
    }
    // Alignment is clamped to 1 through 16 for the file offset only: 0 acts as 1, and 64 aligns
    // the offset to 16 while the header still records 64. In a 32-bit file without segments, a
    // first section aligned to 8 starts at 56.
    cursor = align_up(cursor, std::min<std::uint64_t>(std::max<std::uint64_t>(all[i].alignment, 1), 16));
    built.section_data[i] = cursor;
    cursor += all[i].data.size();
  }
  std::vector<std::uint64_t> segment_offsets;
  for (const auto& seg : segments_) {
    // Segment bytes follow the section data, each on a 4-byte boundary, so they never overlap a
    // section.
    cursor = align_up(cursor, 4);
    segment_offsets.push_back(cursor);
    cursor += seg.bytes.size();
  }
  // Section headers come last on an 8-byte boundary; with no sections their offset is 0.
  cursor = align_up(cursor, 8);
  built.section_headers = all.empty() ? 0 : cursor;
  cursor += all.size() * section_entry_size(wide);
  // The file starts zero-filled, so gaps and null entries need no writing.
  built.bytes.assign(cursor, 0);
  // symbol_table is left unset without a symbol table or without section headers.
  if (has_symbol_table() && !options_.no_sections) built.symbol_table = built.section_data[built.symbol_table_index];
  return segment_offsets;
}

void ElfBuilder::write_contents(BuiltElf& built, const std::vector<ElfSection>& all,
                                std::span<const std::uint64_t> segment_offsets) const {
  std::vector<std::uint8_t>& out = built.bytes;
  for (std::uint32_t i = 1; i < all.size(); ++i)
    std::copy(all[i].data.begin(), all[i].data.end(), out.begin() + static_cast<std::ptrdiff_t>(built.section_data[i]));
  for (std::size_t i = 0; i < segments_.size(); ++i)
    std::copy(segments_[i].bytes.begin(), segments_[i].bytes.end(),
              out.begin() + static_cast<std::ptrdiff_t>(segment_offsets[i]));
}

void ElfBuilder::write_file_header(BuiltElf& built, std::uint32_t section_count) const {
  const bool wide = options_.elf64;
  std::vector<std::uint8_t>& out = built.bytes;
  // Identity bytes: magic, class, data encoding and identity version 1.
  out[0] = 0x7f;
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = wide ? elf::kClass64 : elf::kClass32;
  out[5] = options_.big_endian ? elf::kBigEndian : elf::kLittleEndian;
  out[6] = 1;
  built.set(HeaderField::Type, options_.type);
  built.set(HeaderField::Machine, options_.machine);
  // The header's version word, 1, sits at offset 20 in both classes.
  put(out, 20, 4, 1, options_.big_endian);
  built.set(HeaderField::Entry, options_.entry);
  built.set(HeaderField::ProgramOffset, built.program_headers);
  built.set(HeaderField::SectionOffset, built.section_headers);
  built.set(HeaderField::Flags, options_.flags);
  built.set(HeaderField::HeaderSize, header_size(wide));
  built.set(HeaderField::ProgramEntrySize, program_entry_size(wide));
  built.set(HeaderField::ProgramCount, segments_.size());
  built.set(HeaderField::SectionEntrySize, section_entry_size(wide));
  // With no_sections the count is 0, matching the section header offset of 0 from lay_out.
  built.set(HeaderField::SectionCount, section_count);
  built.set(HeaderField::NamesIndex, built.names_index);
}

void ElfBuilder::write_section_headers(BuiltElf& built, const std::vector<ElfSection>& all,
                                       std::span<const std::uint32_t> name_offsets) const {
  // Entry 0 is skipped so the null header remains zero.
  for (std::uint32_t i = 1; i < all.size(); ++i) {
    const ElfSection& s = all[i];
    built.set(i, SectionField::Name, name_offsets[i]);
    built.set(i, SectionField::Type, s.type);
    built.set(i, SectionField::Flags, s.flags);
    built.set(i, SectionField::Address, s.address);
    built.set(i, SectionField::Offset, built.section_data[i]);
    built.set(i, SectionField::Size, s.type == elf::kSectionNoBits ? s.size : s.data.size());
    built.set(i, SectionField::Link, s.link);
    built.set(i, SectionField::Info, s.info);
    built.set(i, SectionField::Alignment, s.alignment);
    built.set(i, SectionField::EntrySize, s.entry_size);
  }
}

void ElfBuilder::write_program_headers(BuiltElf& built, std::span<const std::uint64_t> segment_offsets) const {
  for (std::uint32_t i = 0; i < segments_.size(); ++i) {
    const ElfSegment& seg = segments_[i];
    built.set_segment(i, SegmentField::Type, seg.type);
    built.set_segment(i, SegmentField::Flags, seg.flags);
    built.set_segment(i, SegmentField::Offset, segment_offsets[i]);
    built.set_segment(i, SegmentField::VirtualAddress, seg.virtual_address);
    // A physical address of 0 falls back to the virtual address, and a memory size of 0 to the
    // file size.
    built.set_segment(i, SegmentField::PhysicalAddress,
                      seg.physical_address != 0 ? seg.physical_address : seg.virtual_address);
    built.set_segment(i, SegmentField::FileSize, seg.bytes.size());
    built.set_segment(i, SegmentField::MemorySize, seg.memory_size != 0 ? seg.memory_size : seg.bytes.size());
    built.set_segment(i, SegmentField::Alignment, seg.alignment);
  }
}

// Returns the section index of the table for target and kind, or 0 when there is none.
std::uint32_t BuiltElf::relocation_table(std::uint32_t target, bool rela) const {
  for (const auto& t : relocation_tables)
    if (t.target == target && t.rela == rela) return t.index;
  return 0;
}

void BuiltElf::set(std::uint64_t offset, unsigned width, std::uint64_t value) {
  put(bytes, offset, width, value, big_endian);
}

// Entry, program and section offsets are one word each from 24, so flags land at 36 in 32-bit and
// 48 in 64-bit files; h is where the 2-byte size and count fields begin.
std::pair<std::uint64_t, unsigned> BuiltElf::where(HeaderField field) const {
  const unsigned w = elf64 ? 8 : 4;
  const std::uint64_t h = elf64 ? 52 : 40;  // e_ehsize
  switch (field) {
    case HeaderField::Class: return {4, 1};
    case HeaderField::Data: return {5, 1};
    case HeaderField::Version: return {6, 1};
    case HeaderField::Type: return {16, 2};
    case HeaderField::Machine: return {18, 2};
    case HeaderField::Entry: return {24, w};
    case HeaderField::ProgramOffset: return {24 + w, w};
    case HeaderField::SectionOffset: return {24 + 2 * w, w};
    case HeaderField::Flags: return {24 + 3 * w, 4};
    case HeaderField::HeaderSize: return {h, 2};
    case HeaderField::ProgramEntrySize: return {h + 2, 2};
    case HeaderField::ProgramCount: return {h + 4, 2};
    case HeaderField::SectionEntrySize: return {h + 6, 2};
    case HeaderField::SectionCount: return {h + 8, 2};
    case HeaderField::NamesIndex: return {h + 10, 2};
  }
  // Reached only for a value outside the enumeration.
  throw std::logic_error("unknown header field");
}

// Each header is 40 or 64 bytes and fields after type widen with the class, so link and info sit
// at 24 and 28 in 32-bit headers and at 40 and 44 in 64-bit ones.
std::pair<std::uint64_t, unsigned> BuiltElf::where(std::uint32_t section, SectionField field) const {
  const unsigned w = elf64 ? 8 : 4;
  const std::uint64_t at = section_headers + section * std::uint64_t{elf64 ? 64u : 40u};
  switch (field) {
    case SectionField::Name: return {at, 4};
    case SectionField::Type: return {at + 4, 4};
    case SectionField::Flags: return {at + 8, w};
    case SectionField::Address: return {at + 8 + w, w};
    case SectionField::Offset: return {at + 8 + 2 * w, w};
    case SectionField::Size: return {at + 8 + 3 * w, w};
    case SectionField::Link: return {at + 8 + 4 * w, 4};
    case SectionField::Info: return {at + 12 + 4 * w, 4};
    case SectionField::Alignment: return {at + 16 + 4 * w, w};
    case SectionField::EntrySize: return {at + 16 + 5 * w, w};
  }
  throw std::logic_error("unknown section field");
}

std::pair<std::uint64_t, unsigned> BuiltElf::where_symbol(std::uint32_t symbol, SymbolField field) const {
  // symbol_table is the file offset of .symtab's data from lay_out; symbol 0 is the null entry.
  const std::uint64_t at = symbol_table + symbol * std::uint64_t{elf64 ? 24u : 16u};
  if (elf64) {
    switch (field) {
      case SymbolField::Name: return {at, 4};
      case SymbolField::Info: return {at + 4, 1};
      case SymbolField::Other: return {at + 5, 1};
      case SymbolField::Section: return {at + 6, 2};
      case SymbolField::Value: return {at + 8, 8};
      case SymbolField::Size: return {at + 16, 8};
    }
  } else {
    switch (field) {
      case SymbolField::Name: return {at, 4};
      case SymbolField::Value: return {at + 4, 4};
      case SymbolField::Size: return {at + 8, 4};
      case SymbolField::Info: return {at + 12, 1};
      case SymbolField::Other: return {at + 13, 1};
      case SymbolField::Section: return {at + 14, 2};
    }
  }
  throw std::logic_error("unknown symbol field");
}

std::pair<std::uint64_t, unsigned> BuiltElf::where_segment(std::uint32_t segment, SegmentField field) const {
  // 64-bit entries place flags second, 32-bit ones after memory size.
  const std::uint64_t at = program_headers + segment * std::uint64_t{elf64 ? 56u : 32u};
  if (elf64) {
    switch (field) {
      case SegmentField::Type: return {at, 4};
      case SegmentField::Flags: return {at + 4, 4};
      case SegmentField::Offset: return {at + 8, 8};
      case SegmentField::VirtualAddress: return {at + 16, 8};
      case SegmentField::PhysicalAddress: return {at + 24, 8};
      case SegmentField::FileSize: return {at + 32, 8};
      case SegmentField::MemorySize: return {at + 40, 8};
      case SegmentField::Alignment: return {at + 48, 8};
    }
  } else {
    switch (field) {
      case SegmentField::Type: return {at, 4};
      case SegmentField::Offset: return {at + 4, 4};
      case SegmentField::VirtualAddress: return {at + 8, 4};
      case SegmentField::PhysicalAddress: return {at + 12, 4};
      case SegmentField::FileSize: return {at + 16, 4};
      case SegmentField::MemorySize: return {at + 20, 4};
      case SegmentField::Flags: return {at + 24, 4};
      case SegmentField::Alignment: return {at + 28, 4};
    }
  }
  throw std::logic_error("unknown segment field");
}

// The entry size depends on whether the table is rela; an index not found counts as rel, and
// section_data.at throws for an index past the sections.
std::pair<std::uint64_t, unsigned> BuiltElf::where_relocation(std::uint32_t table, std::uint32_t entry,
                                                              RelocationField field) const {
  const unsigned w = elf64 ? 8 : 4;
  bool rela = false;
  for (const auto& t : relocation_tables)
    if (t.index == table) rela = t.rela;
  const std::uint64_t at = section_data.at(table) + entry * std::uint64_t{(rela ? 3u : 2u) * w};
  switch (field) {
    case RelocationField::Offset: return {at, w};
    case RelocationField::Info: return {at + w, w};
    case RelocationField::Addend: return {at + 2 * w, w};
  }
  throw std::logic_error("unknown relocation field");
}

// Each set looks up the field's offset and width and writes through put, so a field outside the
// file throws.
void BuiltElf::set(HeaderField field, std::uint64_t value) {
  auto [at, width] = where(field);
  set(at, width, value);
}

void BuiltElf::set(std::uint32_t section, SectionField field, std::uint64_t value) {
  auto [at, width] = where(section, field);
  set(at, width, value);
}

void BuiltElf::set_symbol(std::uint32_t symbol, SymbolField field, std::uint64_t value) {
  auto [at, width] = where_symbol(symbol, field);
  set(at, width, value);
}

void BuiltElf::set_segment(std::uint32_t segment, SegmentField field, std::uint64_t value) {
  auto [at, width] = where_segment(segment, field);
  set(at, width, value);
}

void BuiltElf::set_relocation(std::uint32_t table, std::uint32_t entry, RelocationField field, std::uint64_t value) {
  auto [at, width] = where_relocation(table, entry, field);
  set(at, width, value);
}

// Builds an object whose first symbol is a function called name, followed by symbols minus one
// others, defined functions or undefined, all called "u". It then points each later symbol's name
// into the first name, at (i * step) modulo its length, so each reads as a suffix and the string
// table holds many overlapping names.
std::vector<std::uint8_t> overlapping_suffix_object(const std::string& name, std::uint32_t symbols,
                                                    std::uint32_t step, bool defined) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  const auto first = b.add_function(name, text);
  for (std::uint32_t i = 1; i < symbols; ++i) defined ? b.add_function("u", text) : b.add_undefined("u");
  BuiltElf built = b.build();
  const auto [at, width] = built.where_symbol(first, SymbolField::Name);
  std::uint32_t offset = 0;
  // Reads the stored offset assuming little-endian byte order.
  for (unsigned k = 0; k < width; ++k) offset |= static_cast<std::uint32_t>(built.bytes[at + k]) << (8 * k);
  for (std::uint32_t i = 1; i < symbols; ++i) {
    // With step 16 and an 8192-byte name, symbol i starts i * 16 bytes in, so the fourth symbol
    // names the last 8144 characters.
    built.set_symbol(first + i, SymbolField::Name, offset + static_cast<std::uint32_t>((std::uint64_t{i} * step) % name.size()));
  }
  return built.bytes;
}

std::vector<std::uint8_t> overlapping_suffix_object() {
  // An 8192-character name cycling through the first 23 letters, with 512 symbols at step 16: the
  // later names start every 16 bytes up to offset 8176.
  std::string name(8192, ' ');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 23);
  return overlapping_suffix_object(name, 512, 16);
}

}  // namespace testing_support
