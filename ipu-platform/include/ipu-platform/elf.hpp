#pragma once

// A reader for ELF objects held in memory: ELF32 and ELF64, either byte order. Headers and
// tables are checked when the object is parsed; section data, names, symbols, relocations and
// segment bytes are checked when they are asked for, so that a partly broken object can still
// be looked at. Nothing is copied: every view points into the bytes given to `Object::parse`,
// which must outlive the object.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu-platform/bytes.hpp"
#include "ipu-platform/error.hpp"

namespace ipu::platform::elf {

// The reader's refusal; its message is the reader's own text (for example "Unknown file magic").
class ParseError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::uint8_t kClass32 = 1;
inline constexpr std::uint8_t kClass64 = 2;
inline constexpr std::uint8_t kLittleEndian = 1;
inline constexpr std::uint8_t kBigEndian = 2;

// Section types.
inline constexpr std::uint32_t kSectionNull = 0;
inline constexpr std::uint32_t kSectionProgBits = 1;
inline constexpr std::uint32_t kSectionSymbolTable = 2;
inline constexpr std::uint32_t kSectionStringTable = 3;
inline constexpr std::uint32_t kSectionRela = 4;
inline constexpr std::uint32_t kSectionNoBits = 8;
inline constexpr std::uint32_t kSectionRel = 9;
inline constexpr std::uint32_t kSectionDynamicSymbols = 11;
inline constexpr std::uint32_t kSectionSymbolIndexes = 18;

// Section flags.
inline constexpr std::uint64_t kFlagWrite = 0x1;
inline constexpr std::uint64_t kFlagAlloc = 0x2;
inline constexpr std::uint64_t kFlagExecute = 0x4;
inline constexpr std::uint64_t kFlagStrings = 0x20;
inline constexpr std::uint64_t kFlagThreadLocal = 0x400;
inline constexpr std::uint64_t kFlagCompressed = 0x800;

// Special section indexes of a symbol's section field.
inline constexpr std::uint16_t kIndexUndefined = 0;
inline constexpr std::uint16_t kIndexReservedLow = 0xff00;
inline constexpr std::uint16_t kIndexAbsolute = 0xfff1;
inline constexpr std::uint16_t kIndexCommon = 0xfff2;
inline constexpr std::uint16_t kIndexExtended = 0xffff;

// Symbol types and bindings.
inline constexpr std::uint8_t kSymbolNoType = 0;
inline constexpr std::uint8_t kSymbolObject = 1;
inline constexpr std::uint8_t kSymbolFunction = 2;
inline constexpr std::uint8_t kSymbolSection = 3;
inline constexpr std::uint8_t kSymbolFile = 4;
inline constexpr std::uint8_t kBindLocal = 0;
inline constexpr std::uint8_t kBindGlobal = 1;
inline constexpr std::uint8_t kBindWeak = 2;

// Program header types.
inline constexpr std::uint32_t kSegmentLoad = 1;

// One section header, widened to 64 bits.
struct Section {
  std::uint32_t index = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t alignment = 0;
  std::uint64_t entry_size = 0;
  bool operator==(const Section&) const = default;
};

// What a tile-image linker makes of a section; `Other` is never laid out.
enum class SectionKind : std::uint8_t { Text, Data, ReadOnlyData, ReadOnlyStrings, Uninitialized, Other };

SectionKind section_kind(const Section& section);

// One entry of the static symbol table.
struct Symbol {
  std::uint32_t index = 0;
  std::uint32_t name_offset = 0;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t type = 0;     // low four bits of the info byte
  std::uint8_t binding = 0;  // high four bits of the info byte
  std::uint8_t other = 0;
  std::uint16_t section_field = 0;  // the raw section index field
  // An ordinary section index (1 to 0xfeff, or the extended index behind 0xffff); absent for
  // undefined, absolute, common and the other reserved values.
  std::optional<std::uint32_t> section;

  bool undefined() const { return section_field == kIndexUndefined; }
  bool operator==(const Symbol&) const = default;
};

// One REL or RELA entry. A symbol index of 0 means the relocation has no symbol (an absolute
// target). REL entries have addend 0; the bytes at the patched place are never read.
struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
  bool operator==(const Relocation&) const = default;
};

// One program header, widened to 64 bits.
struct ProgramHeader {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 0;
  bool operator==(const ProgramHeader&) const = default;
};

class Object;

// The relocations that apply to one section: the entries of every REL or RELA section linked
// to the static symbol table whose info field names that section, in header order, entries in
// table order. Decoding an entry cannot fail: the tables were checked by `Object::parse`.
class Relocations {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Relocation;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Relocation;

    iterator() = default;
    Relocation operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const {
      return table_ == other.table_ && entry_ == other.entry_;
    }

   private:
    friend class Relocations;
    iterator(const Object* object, std::span<const std::uint32_t> tables, std::size_t table);
    void skip_empty();

    const Object* object_ = nullptr;
    std::span<const std::uint32_t> tables_;
    std::size_t table_ = 0;
    std::uint64_t entry_ = 0;
  };

  iterator begin() const { return iterator(object_, tables_, 0); }
  iterator end() const { return iterator(object_, tables_, tables_.size()); }
  bool empty() const { return begin() == end(); }
  // The relocation sections that contribute, in header order.
  std::span<const std::uint32_t> tables() const { return tables_; }

 private:
  friend class Object;
  Relocations(const Object* object, std::span<const std::uint32_t> tables) : object_(object), tables_(tables) {}
  const Object* object_;
  std::span<const std::uint32_t> tables_;
};

class Object {
 public:
  // Parses the ELF header, the section header table, the program header table, the static
  // symbol table's extent and every relocation table that applies to a section. Those tables
  // together may hold no more bytes than the file, so walking every section's relocations costs
  // at most one pass over the file however many headers share a table.
  static Object parse(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return reader_.data(); }
  bool is_64() const { return is_64_; }
  bool big_endian() const { return reader_.big_endian(); }
  std::uint16_t file_type() const { return file_type_; }
  std::uint16_t machine() const { return machine_; }
  std::uint64_t entry() const { return entry_; }
  std::uint32_t flags() const { return flags_; }

  // Every section, the null section at index 0 included (empty when the file has none).
  std::span<const Section> sections() const { return sections_; }
  // The section at `index`; a ParseError for an index outside the table.
  const Section& section(std::uint64_t index) const;
  // The section's name as UTF-8 text; nullopt when it cannot be read (no name table, an offset
  // outside it, no terminator, or not UTF-8).
  std::optional<std::string_view> section_name(const Section& section) const;
  // The section's bytes in the file: empty for no-bits sections; a ParseError when they lie
  // outside the file or are stored compressed.
  std::span<const std::uint8_t> section_data(const Section& section) const;

  // The static symbol table, in table order (entry 0 included); 0 entries when there is none.
  std::size_t symbol_count() const { return symbol_count_; }
  // The symbol at `index`; a ParseError for an index outside the table or an extended section
  // index that the extended index table does not hold.
  Symbol symbol(std::uint64_t index) const;
  // The symbol's name from the symbol string table, as UTF-8 text; nullopt when unreadable.
  std::optional<std::string_view> symbol_name(const Symbol& symbol) const;
  // Whether the symbol defines something that can be referred to by name: objects and
  // functions in a section; no-type symbols in a section unless they are local labels whose
  // name begins with "$".
  bool is_definition(const Symbol& symbol) const;

  Relocations relocations(std::uint64_t section_index) const;
  // Entry `entry` of relocation section `table` (a REL or RELA section that `parse` accepted).
  Relocation relocation(std::uint32_t table, std::uint64_t entry) const;
  std::uint64_t relocation_count(std::uint32_t table) const;

  std::span<const ProgramHeader> program_headers() const { return program_headers_; }
  // The segment's file bytes; a ParseError "Invalid ELF segment size or offset" when they lie
  // outside the file.
  std::span<const std::uint8_t> segment_data(const ProgramHeader& header) const;

 private:
  explicit Object(ByteReader reader) : reader_(reader) {}
  std::optional<std::string_view> string_at(const Section& table, const std::vector<bool>& readable,
                                            std::uint64_t offset) const;

  ByteReader reader_;
  bool is_64_ = false;
  std::uint16_t file_type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint64_t entry_ = 0;
  std::uint32_t flags_ = 0;
  std::uint32_t names_index_ = 0;  // the section name table; 0 when absent
  // Where a readable name begins in the section name table and in the symbol string table:
  // bit k is set when valid UTF-8 text starts at byte k and ends at a terminator. Worked out
  // once, so that reading a name costs its own length however many entries share its bytes.
  std::vector<bool> section_names_;
  std::vector<bool> symbol_names_;
  std::vector<Section> sections_;
  std::vector<ProgramHeader> program_headers_;
  // Static symbol table: its section index (0 when absent), entry size and count.
  std::uint32_t symbol_table_ = 0;
  std::uint64_t symbol_entry_size_ = 0;
  std::size_t symbol_count_ = 0;
  std::uint32_t extended_indexes_ = 0;  // the extended section index table; 0 when absent
  // Relocation tables grouped by the section they apply to: those of section s are
  // relocation_tables_[relocation_start_[s] .. relocation_start_[s + 1]).
  std::vector<std::uint32_t> relocation_tables_;
  std::vector<std::uint32_t> relocation_start_;
};

}  // namespace ipu::platform::elf
