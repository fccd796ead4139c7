/*
 * Builds small kernel objects in which thousands of symbols or relocations point at one very long
 * name, then links or inspects them and checks both the result and that the work finishes. Each
 * test adds symbols through ElfBuilder and builds the bytes. Where needed, share_name then
 * rewrites the name offsets in place so that one string-table entry is read through many symbols.
 * The last test pins which local no-type symbols count as definitions, including names whose
 * offset or terminator lies past the end of the string table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu-elf/inspect.hpp"
#include "ipu-elf/link.hpp"
#include "ipu-platform/elf.hpp"
#include "testing/elf_builder.hpp"

namespace {

using namespace testing_support;
namespace elf = ipu::platform::elf;
using Bytes = std::vector<std::uint8_t>;

// Objects where thousands of entries share one 1 MiB name: reading that name once per entry
// would take minutes, so each of these finishing at all is the check.
constexpr std::uint32_t kShared = 4096;
const std::string kLong(1 << 20, 'a');

// Reads the symbol's name offset straight from the built bytes as a little-endian number of width
// bytes; for example bytes 06 00 00 00 give 6.
std::uint32_t name_field(const BuiltElf& built, std::uint32_t symbol) {
  const auto [at, width] = built.where_symbol(symbol, SymbolField::Name);
  std::uint32_t name = 0;
  for (unsigned k = 0; k < width; ++k) name |= static_cast<std::uint32_t>(built.bytes[at + k]) << (8 * k);
  return name;
}

// Symbols first + 1 .. first + kShared - 1 take the name of symbol `first`.
void share_name(BuiltElf& built, std::uint32_t first) {
  const std::uint32_t name = name_field(built, first);
  // Only the offsets change, so the string table still holds a single copy of the long name, yet
  // every symbol in the run now resolves to it.
  for (std::uint32_t i = 1; i < kShared; ++i) built.set_symbol(first + i, SymbolField::Name, name);
}

// Link options naming main as the entry symbol, shared by the linking tests.
ipu::elf::LinkOptions main_entry() {
  ipu::elf::LinkOptions options;
  options.entry_symbol = "main";
  return options;
}

TEST(LongNames, LocalsOutsideTheImage) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  const auto other = b.add_text(".other", {5, 6, 7, 8});
  b.add_function("main", text);
  const auto first = b.add_symbol({.name = kLong, .section = other});
  for (std::uint32_t i = 1; i < kShared; ++i) b.add_symbol({.name = "s", .section = other});
  BuiltElf built = b.build();
  share_name(built, first);
  // The 4096 symbols live in .other, but the linked output holds only the four bytes of .text and
  // a single symbol, so none of them is carried over.
  const auto linked = ipu::elf::link({built.bytes}, main_entry());
  EXPECT_EQ(linked.bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(linked.symbols.size(), 1u);
}

TEST(LongNames, LocalLabelsInTheImage) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  b.add_function("main", text);
  // A leading "$" makes these local labels; the link keeps only main, and inspection lists only
  // main as defined.
  const auto first = b.add_symbol({.name = "$" + kLong, .section = text});
  for (std::uint32_t i = 1; i < kShared; ++i) b.add_symbol({.name = "s", .section = text});
  BuiltElf built = b.build();
  share_name(built, first);
  const auto linked = ipu::elf::link({built.bytes}, main_entry());
  EXPECT_EQ(linked.symbols.size(), 1u);
  EXPECT_TRUE(ipu::elf::inspect_object(built.bytes).defined_symbols == std::vector<std::string>{"main"});
}

TEST(LongNames, ManyRelocationsOfOneUndefinedSymbol) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  b.add_function("main", text);
  const auto external = b.add_undefined(kLong);
  // All 4096 type-4 relocations write the same word at offset 0, so the last write equals the
  // first: 0x4d000 gives bytes 00 d0 04 00.
  for (std::uint32_t i = 0; i < kShared; ++i) b.add_rela(text, {.offset = 0, .type = 4, .symbol = external});
  ipu::elf::LinkOptions options = main_entry();
  options.externals = {{kLong, 0x4d000}};
  const auto linked = ipu::elf::link({b.build().bytes}, options);
  EXPECT_EQ(linked.bytes, (Bytes{0x00, 0xd0, 0x04, 0x00}));
}

TEST(LongNames, UnreadableNameSharedBySymbols) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  b.add_function("main", text);
  // A 4 MiB name ending in a byte the name reader rejects; only main is listed, so the 4096
  // symbols sharing this name stay out of the defined list.
  const auto first = b.add_symbol({.name = std::string(4 << 20, 'a') + "\xff", .section = text});
  for (std::uint32_t i = 1; i < kShared; ++i) b.add_symbol({.name = "s", .section = text});
  BuiltElf built = b.build();
  share_name(built, first);
  EXPECT_EQ(ipu::elf::inspect_object(built.bytes).defined_symbols, std::vector<std::string>{"main"});
}

// Whether a local no-type symbol is a definition depends on its name only when that name can be
// read and begins with "$".
TEST(LongNames, LocalLabelsByName) {
  struct Case {
    std::string name;
    bool definition;
  };
  // The expected results show the name is read before the "$" check: "$" followed by bytes the
  // reader rejects counts as a definition, readable names starting with "$" do not, and an empty
  // name is a definition.
  const std::vector<Case> cases = {{"$x", false}, {"$", false},   {"x$", true},   {"", true},
                                   {"$\xff", true}, {"$\xc3\xa9", false}, {"\xc3\xa9", true}, {"a", true}};
  // Each case gets its own object holding one local symbol in .text.
  for (const Case& c : cases) {
    ElfBuilder b;
    const auto text = b.add_text(".text", {0, 0, 0, 0});
    const auto symbol = b.add_symbol({.name = c.name, .section = text});
    const auto built = b.build();
    const auto object = elf::Object::parse(built.bytes);
    EXPECT_EQ(object.is_definition(object.symbol(symbol)), c.definition) << c.name;
  }
  // A name offset at the end of the string table, and a "$" whose terminator is cut off.
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  const auto symbol = b.add_symbol({.name = "$", .section = text});
  BuiltElf built = b.build();
  const auto strings = elf::Object::parse(built.bytes).section(built.string_table_index);
  const std::uint32_t name = name_field(built, symbol);
  // The "$" and its terminator are the table's last two bytes; a table of size 8, for example,
  // puts the name at offset 6, so offset strings.size points just past the end.
  ASSERT_EQ(name + 2, strings.size);
  built.set_symbol(symbol, SymbolField::Name, strings.size);
  {
    const auto object = elf::Object::parse(built.bytes);
    EXPECT_TRUE(object.is_definition(object.symbol(symbol)));
    EXPECT_EQ(object.symbol_name(object.symbol(symbol)), std::nullopt);
  }
  // Restoring the offset and shrinking the table by one byte leaves "$" with no terminator inside
  // the table; that name is unreadable too, and the symbol again counts as a definition.
  built.set_symbol(symbol, SymbolField::Name, name);
  built.set(built.string_table_index, SectionField::Size, strings.size - 1);
  const auto object = elf::Object::parse(built.bytes);
  EXPECT_TRUE(object.is_definition(object.symbol(symbol)));
  EXPECT_EQ(object.symbol_name(object.symbol(symbol)), std::nullopt);
}

}  // namespace
