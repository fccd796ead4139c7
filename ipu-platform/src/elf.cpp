/*
 * Parses an ELF image held in memory into an Object that keeps the bytes' reader and indexes into
 * them, and decodes symbols and relocations only when asked. Object::parse reads, in order, the
 * identification bytes, the file header, the section headers (which settle the extended counts),
 * the program headers, the first static symbol table, and the relocation tables grouped by the
 * section they patch. Each string table gets a bitmap of offsets where a readable name starts, and
 * lookups consult it before touching bytes. Every malformed field ends in a ParseError thrown by
 * fail, so parse never returns a partly read Object.
 */
#include "ipu-platform/elf.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ipu-platform/utf8.hpp"

namespace ipu::platform::elf {

namespace {

// The single exit for malformed input: each check below reports through it, so callers see a
// thrown ParseError rather than a partial result.
[[noreturn]] void fail(std::string message) { throw ParseError(std::move(message)); }

// Header layouts of the two classes: field offsets and entry sizes.
struct Layout {
  std::uint64_t header_size;
  std::uint64_t section_entry;
  std::uint64_t program_entry;
  std::uint64_t symbol_entry;
  std::uint64_t rel_entry;
  std::uint64_t rela_entry;
};
// The fields are, in order: header size, section header entry, program header entry, symbol entry,
// Rel entry and Rela entry, all in bytes.
constexpr Layout kLayout32{52, 40, 32, 16, 8, 12};
constexpr Layout kLayout64{64, 64, 56, 24, 16, 24};

// An unsigned field of `wide ? 8 : 4` bytes; the caller has checked the extent.
std::uint64_t word(const ByteReader& r, std::uint64_t offset, bool wide) {
  // The optional is dereferenced unchecked, so an offset past the checked extent is a precondition
  // breach, not a reported error.
  if (wide) return *r.u64(offset);
  return *r.u32(offset);
}

bool extent_in_file(std::uint64_t offset, std::uint64_t size, std::size_t file_size) {
  // The test is written as a subtraction so that offset + size cannot wrap. For example, offset =
  // file_size with size 0 passes as an empty extent at the end.
  return offset <= file_size && size <= file_size - offset;
}

// count * entry without overflow; nullopt when it does not fit.
std::optional<std::uint64_t> table_bytes(std::uint64_t count, std::uint64_t entry) {
  // For example, count 2^62 with entry 8 exceeds max / 8 and yields nullopt. An entry of 0 skips
  // the division and gives 0.
  if (entry != 0 && count > std::numeric_limits<std::uint64_t>::max() / entry) return std::nullopt;
  return count * entry;
}

// Bit k: a readable name begins at byte k of the table (empty when the table cannot be read).
std::vector<bool> readable_names(const ByteReader& r, const Section& table) {
  // An empty bitmap makes every string_at lookup in this table return nullopt.
  if (table.type == kSectionNoBits || (table.flags & kFlagCompressed) != 0) return {};
  const auto data = r.bytes(table.offset, table.size);
  if (!data) return {};
  const auto bytes = *data;
  std::vector<bool> readable(bytes.size(), false);
  // The walk goes backwards so readable[k + n] is already known. A bit is set when a valid UTF-8
  // run ending in a zero starts at k. For "a\0": readable[1] is true, so readable[0] is true. For
  // "ab" with no terminator, k = 1 fails the room test and readable[0] follows it to false.
  for (std::size_t k = bytes.size(); k-- > 0;) {
    const std::uint8_t lead = bytes[k];
    if (lead == 0) {
      readable[k] = true;
      continue;
    }
    // The sequence length comes from the lead byte alone; whether the bytes really form a
    // character is left to is_valid_utf8.
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    // This keeps k + n inside the table, so the index on the next lines is in range.
    if (n >= bytes.size() - k) continue;  // no room for the character and a terminator
    const std::string_view character(reinterpret_cast<const char*>(bytes.data() + k), n);
    readable[k] = readable[k + n] && is_valid_utf8(character);
  }
  return readable;
}

// The fields of the file header.
struct FileHeader {
  std::uint16_t file_type;
  std::uint16_t machine;
  std::uint64_t entry;
  std::uint32_t flags;
  std::uint64_t program_offset;
  std::uint64_t section_offset;
  std::uint16_t program_entry;
  std::uint64_t program_count;
  std::uint16_t section_entry;
  std::uint64_t section_count;
  std::uint64_t names_index;
};

// The file's class and byte order, from its identification bytes.
struct Identification {
  bool wide;
  bool big_endian;
};

Identification read_identification(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) fail("Unknown file magic");
  // A file of 4 or 5 bytes that has the magic is reported as a bad header size.
  if (bytes.size() < 6) fail("Invalid ELF header size or offset");
  const std::uint8_t file_class = bytes[4];
  const std::uint8_t encoding = bytes[5];
  if (file_class != kClass32 && file_class != kClass64) fail(fmt::format("Unsupported ELF class {}", file_class));
  if (encoding != kLittleEndian && encoding != kBigEndian) fail(fmt::format("Unsupported ELF data encoding {}", encoding));
  return Identification{file_class == kClass64, encoding == kBigEndian};
}

FileHeader read_file_header(const ByteReader& r, const Layout& layout, bool wide) {
  // Checking the full header size first lets the unchecked reads below stay inside the bytes. For
  // 32-bit, h = 40 and the last field ends at h + 12 = 52; for 64-bit, h = 52 and it ends at 64.
  if (r.size() < layout.header_size) fail("Invalid ELF header size or offset");
  // Field offsets after e_entry shift by the word size.
  const std::uint64_t w = wide ? 8 : 4;
  // e_ehsize follows the entry, program offset and section offset words and the 4-byte flags. That
  // puts it at 24 + 12 + 4 = 40 for 32-bit and at 24 + 24 + 4 = 52 for 64-bit.
  const std::uint64_t h = 24 + 3 * w + 4;  // e_ehsize
  return FileHeader{.file_type = *r.u16(16),
                    .machine = *r.u16(18),
                    .entry = word(r, 24, wide),
                    .flags = *r.u32(24 + 3 * w),
                    .program_offset = word(r, 24 + w, wide),
                    .section_offset = word(r, 24 + 2 * w, wide),
                    .program_entry = *r.u16(h + 2),
                    .program_count = *r.u16(h + 4),
                    .section_entry = *r.u16(h + 6),
                    .section_count = *r.u16(h + 8),
                    .names_index = *r.u16(h + 10)};
}

// The reads are unchecked: the caller must have checked that the entry lies in the file. The last
// field ends at at + 40 for 32-bit and at + 64 for 64-bit, which are the layout entry sizes.
Section read_section_header(const ByteReader& r, const Layout& layout, bool wide, std::uint64_t table,
                            std::uint64_t index) {
  // Field offsets after the flags shift by the word size.
  const std::uint64_t w = wide ? 8 : 4;
  const std::uint64_t at = table + index * layout.section_entry;
  Section s;
  s.index = static_cast<std::uint32_t>(index);
  s.name_offset = *r.u32(at);
  s.type = *r.u32(at + 4);
  s.flags = word(r, at + 8, wide);
  s.address = word(r, at + 8 + w, wide);
  s.offset = word(r, at + 8 + 2 * w, wide);
  s.size = word(r, at + 8 + 3 * w, wide);
  s.link = *r.u32(at + 8 + 4 * w);
  s.info = *r.u32(at + 12 + 4 * w);
  s.alignment = word(r, at + 16 + 4 * w, wide);
  s.entry_size = word(r, at + 16 + 5 * w, wide);
  return s;
}

// The section header table. A count of 0 with a table present keeps the real count (and the
// extended name table index and program header count) in the null section's header, so this
// step settles `header`'s counts and name table index.
std::vector<Section> read_section_headers(const ByteReader& r, const Layout& layout, bool wide, FileHeader& header) {
  std::vector<Section> sections;
  if (header.section_offset != 0) {
    // Only the exact entry size is accepted, so larger entries with trailing fields are rejected.
    if (header.section_entry != layout.section_entry) fail("Invalid ELF section header entry size");
    // Entry 0 is checked and read before the table's size is known, because it may hold the real
    // count.
    if (!extent_in_file(header.section_offset, layout.section_entry, r.size()))
      fail("Invalid ELF section header table size or offset");
    const Section first = read_section_header(r, layout, wide, header.section_offset, 0);
    // A section count of 0 takes the null header's size, a names index of kIndexExtended takes its
    // link, and a program count of 0xffff takes its info.
    if (header.section_count == 0) header.section_count = first.size;
    if (header.names_index == kIndexExtended) header.names_index = first.link;
    if (header.program_count == 0xffff) header.program_count = first.info;
    // The settled count is checked against the file. For example, 1000 entries of 64 bytes need
    // 64000 bytes starting at the offset.
    auto size = table_bytes(header.section_count, layout.section_entry);
    if (!size || !extent_in_file(header.section_offset, *size, r.size()))
      fail("Invalid ELF section header table size or offset");
    // The reserve comes after the extent check, so a huge count in a small file fails before any
    // allocation.
    sections.reserve(static_cast<std::size_t>(header.section_count));
    for (std::uint64_t i = 0; i < header.section_count; ++i)
      sections.push_back(read_section_header(r, layout, wide, header.section_offset, i));
  } else if (header.section_count != 0) {
    fail("Invalid ELF section header table size or offset");
  } else {
    // With no table, the names index is dropped, so no section has a name.
    header.names_index = 0;
  }
  // An index of 0 means there is no name table; any other value must name a section that was read.
  if (header.names_index != 0 && header.names_index >= sections.size()) fail("Invalid ELF section name table index");
  return sections;
}

// The two classes order the fields differently: in 64-bit the flags follow the type, while in
// 32-bit they come after the memory size. The reads are unchecked, so the caller checks the
// extent.
ProgramHeader read_program_header(const ByteReader& r, bool wide, std::uint64_t at) {
  ProgramHeader p;
  p.type = *r.u32(at);
  if (wide) {
    p.flags = *r.u32(at + 4);
    p.offset = *r.u64(at + 8);
    p.virtual_address = *r.u64(at + 16);
    p.physical_address = *r.u64(at + 24);
    p.file_size = *r.u64(at + 32);
    p.memory_size = *r.u64(at + 40);
    p.alignment = *r.u64(at + 48);
  } else {
    p.offset = *r.u32(at + 4);
    p.virtual_address = *r.u32(at + 8);
    p.physical_address = *r.u32(at + 12);
    p.file_size = *r.u32(at + 16);
    p.memory_size = *r.u32(at + 20);
    p.flags = *r.u32(at + 24);
    p.alignment = *r.u32(at + 28);
  }
  return p;
}

std::vector<ProgramHeader> read_program_headers(const ByteReader& r, const Layout& layout, bool wide,
                                                const FileHeader& header) {
  std::vector<ProgramHeader> headers;
  // An absent table returns early, so its entry size and offset are never checked.
  if (header.program_count == 0) return headers;
  if (header.program_entry != layout.program_entry) fail("Invalid ELF program header entry size");
  auto size = table_bytes(header.program_count, layout.program_entry);
  if (!size || !extent_in_file(header.program_offset, *size, r.size()))
    fail("Invalid ELF program header table size or offset");
  headers.reserve(static_cast<std::size_t>(header.program_count));
  for (std::uint64_t i = 0; i < header.program_count; ++i)
    headers.push_back(read_program_header(r, wide, header.program_offset + i * layout.program_entry));
  return headers;
}

// The static symbol table (the first one) and its extended index table; 0 for one absent.
struct SymbolTables {
  std::uint32_t symbols = 0;
  std::size_t count = 0;
  std::uint32_t extended_indexes = 0;
};

SymbolTables find_symbol_tables(std::span<const Section> sections, const Layout& layout, std::size_t file_size) {
  SymbolTables found;
  for (const Section& s : sections) {
    // Index 0 is skipped so that 0 can stand for an absent table in SymbolTables. Only the first
    // matching table is used; later ones are ignored.
    if (s.type != kSectionSymbolTable || s.index == 0) continue;
    if (s.entry_size != layout.symbol_entry) fail("Invalid ELF symbol table entry size");
    if (s.size % layout.symbol_entry != 0 || !extent_in_file(s.offset, s.size, file_size))
      fail("Invalid ELF symbol table size or offset");
    if (s.link >= sections.size()) fail("Invalid ELF symbol string table index");
    found.symbols = s.index;
    // The size was checked to hold whole entries, so this division drops nothing.
    found.count = static_cast<std::size_t>(s.size / layout.symbol_entry);
    break;
  }
  if (found.symbols == 0) return found;
  for (const Section& s : sections) {
    // Only the extent is checked here. The table need not cover every symbol, because symbol()
    // checks each index against size / 4.
    if (s.type != kSectionSymbolIndexes || s.link != found.symbols) continue;
    if (!extent_in_file(s.offset, s.size, file_size)) fail("Invalid ELF symbol index table size or offset");
    found.extended_indexes = s.index;
    break;
  }
  return found;
}

// Relocation tables that apply to a section, grouped by that section: those of section s are
// tables[start[s] .. start[s + 1]). A counting sort keeps header order within each group.
struct RelocationGroups {
  // Table indexes, ordered by target section.
  std::vector<std::uint32_t> tables;
  // sections.size() + 1 offsets into tables, so start[s + 1] exists for every section s.
  std::vector<std::uint32_t> start;
};

RelocationGroups group_relocation_tables(std::span<const Section> sections, std::uint32_t symbol_table,
                                         const Layout& layout, std::size_t file_size) {
  // Each table is counted at counts[target + 1], so the prefix sum below yields each group's
  // start.
  std::vector<std::uint32_t> counts(sections.size() + 1, 0);
  // A table applies only when it links to the chosen symbol table. With no symbol table, none
  // apply and every group is empty.
  auto applies = [&](const Section& s) {
    return (s.type == kSectionRel || s.type == kSectionRela) && s.index != 0 && symbol_table != 0 &&
           s.link == symbol_table;
  };
  // Every entry is walked once per table that holds it, so the tables together may hold no more
  // than the file: many headers over one table would otherwise multiply its work.
  std::uint64_t table_bytes_left = file_size;
  for (const Section& s : sections) {
    if (!applies(s)) continue;
    const std::uint64_t entry = s.type == kSectionRel ? layout.rel_entry : layout.rela_entry;
    if (s.entry_size != entry) fail("Invalid ELF relocation entry size");
    if (s.size % entry != 0 || !extent_in_file(s.offset, s.size, file_size))
      fail("Invalid ELF relocation table size or offset");
    // Every target must be a section index, which keeps counts[s.info + 1] and next[s.info] in
    // range.
    if (s.info >= sections.size()) fail("Invalid ELF relocation target section index");
    // For example, in a 1000-byte file, two headers over the same 600-byte table fail at the
    // second, since only 400 bytes remain.
    if (s.size > table_bytes_left) fail("Invalid ELF relocation tables: more entries than the file holds");
    table_bytes_left -= s.size;
    ++counts[s.info + 1];
  }
  RelocationGroups groups;
  groups.start.assign(sections.size() + 1, 0);
  // For example, with 3 sections and tables targeting sections 1, 2 and 2, counts = [0,0,1,2] and
  // start = [0,0,1,3]. Section 1 gets tables[0..1) and section 2 gets tables[1..3).
  for (std::size_t i = 1; i < counts.size(); ++i) groups.start[i] = groups.start[i - 1] + counts[i];
  groups.tables.resize(groups.start.empty() ? 0 : groups.start.back());
  // One write cursor per section, starting at that section's group start.
  std::vector<std::uint32_t> next(groups.start.begin(), groups.start.end() - (sections.empty() ? 0 : 1));
  for (const Section& s : sections)
    if (applies(s)) groups.tables[next[s.info]++] = s.index;
  return groups;
}

}  // namespace

// The order of tests matters: an executable TLS section is Text, a non-executable TLS section is
// Other, and writable beats string merging.
SectionKind section_kind(const Section& s) {
  const bool tls = (s.flags & kFlagThreadLocal) != 0;
  if (s.type == kSectionNoBits) return tls ? SectionKind::Other : SectionKind::Uninitialized;
  if (s.type != kSectionProgBits || (s.flags & kFlagAlloc) == 0) return SectionKind::Other;
  if ((s.flags & kFlagExecute) != 0) return SectionKind::Text;
  if (tls) return SectionKind::Other;
  if ((s.flags & kFlagWrite) != 0) return SectionKind::Data;
  if ((s.flags & kFlagStrings) != 0) return SectionKind::ReadOnlyStrings;
  return SectionKind::ReadOnlyData;
}

Object Object::parse(std::span<const std::uint8_t> bytes) {
  const Identification identification = read_identification(bytes);
  const bool wide = identification.wide;
  const Layout& layout = wide ? kLayout64 : kLayout32;
  Object object(ByteReader(bytes, identification.big_endian));
  // The reader lives inside the returned object, and every later lookup reads through it.
  const ByteReader& r = object.reader_;
  FileHeader header = read_file_header(r, layout, wide);
  object.is_64_ = wide;
  object.file_type_ = header.file_type;
  object.machine_ = header.machine;
  object.entry_ = header.entry;
  object.flags_ = header.flags;

  // This call rewrites header's program count and names index, so it must come before reading the
  // program headers and the name table.
  object.sections_ = read_section_headers(r, layout, wide, header);
  object.names_index_ = static_cast<std::uint32_t>(header.names_index);
  // read_section_headers has already checked that a nonzero names index lies in range.
  if (object.names_index_ != 0) object.section_names_ = readable_names(r, object.sections_[object.names_index_]);
  object.program_headers_ = read_program_headers(r, layout, wide, header);

  const SymbolTables symbols = find_symbol_tables(object.sections_, layout, bytes.size());
  if (symbols.symbols != 0) {
    object.symbol_table_ = symbols.symbols;
    object.symbol_entry_size_ = layout.symbol_entry;
    object.symbol_count_ = symbols.count;
    // find_symbol_tables has checked that the link indexes a section.
    object.symbol_names_ = readable_names(r, object.sections_[object.sections_[symbols.symbols].link]);
    object.extended_indexes_ = symbols.extended_indexes;
  }

  // relocation_start_ always gets sections.size() + 1 entries, so relocations() can index it even
  // when no table applies.
  RelocationGroups relocations = group_relocation_tables(object.sections_, symbols.symbols, layout, bytes.size());
  object.relocation_tables_ = std::move(relocations.tables);
  object.relocation_start_ = std::move(relocations.start);
  return object;
}

const Section& Object::section(std::uint64_t index) const {
  if (index >= sections_.size()) fail(fmt::format("Invalid ELF section index {}", index));
  return sections_[static_cast<std::size_t>(index)];
}

std::optional<std::string_view> Object::string_at(const Section& table, const std::vector<bool>& readable,
                                                  std::uint64_t offset) const {
  // A set bit means a zero lies ahead within the table, and that the bytes were readable when
  // parse built the bitmap. That is why the dereference on the next line is unchecked.
  if (offset >= readable.size() || !readable[static_cast<std::size_t>(offset)]) return std::nullopt;
  const auto rest = reader_.bytes(table.offset, table.size)->subspan(static_cast<std::size_t>(offset));
  // Names may share their bytes, so this scan may run over the same bytes for many symbols: the
  // C library's search does it many bytes a step.
  const void* end = std::memchr(rest.data(), 0, rest.size());
  const std::size_t length =
      end == nullptr ? rest.size() : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - rest.data());
  return std::string_view(reinterpret_cast<const char*>(rest.data()), length);
}

std::optional<std::string_view> Object::section_name(const Section& s) const {
  // A zero index means the file has no section name table.
  if (names_index_ == 0) return std::nullopt;
  return string_at(sections_[names_index_], section_names_, s.name_offset);
}

std::span<const std::uint8_t> Object::section_data(const Section& s) const {
  // NOBITS sections occupy no file bytes, so their size is ignored and the span is empty.
  if (s.type == kSectionNoBits) return {};
  if ((s.flags & kFlagCompressed) != 0) fail(fmt::format("Compressed ELF section {} is not supported", s.index));
  auto data = reader_.bytes(s.offset, s.size);
  if (!data) fail(fmt::format("Invalid ELF section {} size or offset", s.index));
  return *data;
}

Symbol Object::symbol(std::uint64_t index) const {
  if (index >= symbol_count_) fail(fmt::format("Invalid ELF symbol index {}", index));
  // parse checked that the table holds symbol_count_ whole entries inside the file, so after the
  // index check every read below is in range.
  const std::uint64_t at = sections_[symbol_table_].offset + index * symbol_entry_size_;
  const ByteReader& r = reader_;
  Symbol s;
  s.index = static_cast<std::uint32_t>(index);
  s.name_offset = *r.u32(at);
  std::uint8_t info;
  // The 64-bit layout is name, info, other, section, value, size; the 32-bit layout is name,
  // value, size, info, other, section.
  if (is_64_) {
    info = *r.u8(at + 4);
    s.other = *r.u8(at + 5);
    s.section_field = *r.u16(at + 6);
    s.value = *r.u64(at + 8);
    s.size = *r.u64(at + 16);
  } else {
    s.value = *r.u32(at + 4);
    s.size = *r.u32(at + 8);
    info = *r.u8(at + 12);
    s.other = *r.u8(at + 13);
    s.section_field = *r.u16(at + 14);
  }
  // The low nibble of info is the type and the high nibble is the binding; for example, 0x12 gives
  // type 2 and binding 1.
  s.type = info & 0xf;
  s.binding = info >> 4;
  // The real index is entry index of the extended table, 4 bytes per symbol. A missing table or a
  // too-short table is an error, not an undefined section.
  if (s.section_field == kIndexExtended) {
    std::optional<std::uint32_t> extended;
    if (extended_indexes_ != 0) {
      const Section& table = sections_[extended_indexes_];
      if (index < table.size / 4) extended = r.u32(table.offset + index * 4);
    }
    if (!extended) fail(fmt::format("Missing extended section index of ELF symbol {}", index));
    s.section = *extended;
  } else if (s.section_field != kIndexUndefined && s.section_field < kIndexReservedLow) {
    s.section = s.section_field;
  }
  return s;
}

std::optional<std::string_view> Object::symbol_name(const Symbol& s) const {
  if (symbol_table_ == 0) return std::nullopt;
  return string_at(sections_[sections_[symbol_table_].link], symbol_names_, s.name_offset);
}

bool Object::is_definition(const Symbol& s) const {
  if (s.section_field == kIndexUndefined ||
      (s.section_field >= kIndexReservedLow && s.section_field != kIndexExtended))
    return false;
  if (s.type == kSymbolObject || s.type == kSymbolFunction) return true;
  if (s.type != kSymbolNoType) return false;
  if (s.binding != kBindLocal) return true;
  // An unreadable name counts as a definition; a readable one is looked at only for its first byte.
  if (s.name_offset >= symbol_names_.size() || !symbol_names_[s.name_offset]) return true;
  const Section& names = sections_[sections_[symbol_table_].link];
  // A local untyped symbol whose name starts with '$' is not counted as a definition.
  return *reader_.u8(names.offset + s.name_offset) != '$';
}

Relocations Object::relocations(std::uint64_t section_index) const {
  // start has one more entry than there are sections, so i + 1 is in range after this check.
  if (section_index >= sections_.size()) fail(fmt::format("Invalid ELF section index {}", section_index));
  const auto i = static_cast<std::size_t>(section_index);
  return Relocations(this, std::span<const std::uint32_t>(relocation_tables_)
                               .subspan(relocation_start_[i], relocation_start_[i + 1] - relocation_start_[i]));
}

std::uint64_t Object::relocation_count(std::uint32_t table) const {
  const Section& s = section(table);
  const std::uint64_t w = is_64_ ? 8 : 4;
  // A Rel entry is two words and a Rela entry three: 8 and 12 bytes for 32-bit, 16 and 24 for
  // 64-bit.
  return s.size / (s.type == kSectionRela ? 3 * w : 2 * w);
}

Relocation Object::relocation(std::uint32_t table, std::uint64_t entry) const {
  const Section& s = section(table);
  const bool rela = s.type == kSectionRela;
  const std::uint64_t w = is_64_ ? 8 : 4;
  // Tables that apply to a section were checked by parse; others are checked here.
  if ((s.type != kSectionRel && !rela) || entry >= relocation_count(table) ||
      !extent_in_file(s.offset, s.size, reader_.size()))
    fail(fmt::format("Invalid ELF relocation {} of section {}", entry, table));
  const std::uint64_t at = s.offset + entry * (rela ? 3 * w : 2 * w);
  Relocation rel;
  rel.offset = word(reader_, at, is_64_);
  const std::uint64_t info = word(reader_, at + w, is_64_);
  if (is_64_) {
    // In 64-bit, info splits into a low 32-bit type and a high 32-bit symbol.
    rel.type = static_cast<std::uint32_t>(info);
    rel.symbol = static_cast<std::uint32_t>(info >> 32);
    if (rela) rel.addend = static_cast<std::int64_t>(*reader_.u64(at + 16));
  } else {
    // In 32-bit, the type is the low byte and the symbol is the rest; for example, info 0x305
    // gives type 5 and symbol 3.
    rel.type = static_cast<std::uint32_t>(info & 0xff);
    rel.symbol = static_cast<std::uint32_t>(info >> 8);
    // The 32-bit addend is sign-extended through int32_t.
    if (rela) rel.addend = static_cast<std::int32_t>(*reader_.u32(at + 8));
  }
  return rel;
}

std::span<const std::uint8_t> Object::segment_data(const ProgramHeader& p) const {
  // Only the file-backed part is returned; memory_size beyond file_size has no bytes here.
  auto data = reader_.bytes(p.offset, p.file_size);
  if (!data) fail("Invalid ELF segment size or offset");
  return *data;
}

Relocations::iterator::iterator(const Object* object, std::span<const std::uint32_t> tables, std::size_t table)
    : object_(object), tables_(tables), table_(table) {
  // Moving past empty tables at construction makes begin equal end when no table has entries.
  skip_empty();
}

void Relocations::iterator::skip_empty() {
  // table_ reaching tables_.size() is the end position; each table is passed once its entries run
  // out.
  while (table_ < tables_.size() && entry_ >= object_->relocation_count(tables_[table_])) {
    ++table_;
    entry_ = 0;
  }
}

// Each dereference decodes the entry afresh through relocation(), including its checks.
Relocation Relocations::iterator::operator*() const { return object_->relocation(tables_[table_], entry_); }

Relocations::iterator& Relocations::iterator::operator++() {
  ++entry_;
  skip_empty();
  return *this;
}

}  // namespace ipu::platform::elf
