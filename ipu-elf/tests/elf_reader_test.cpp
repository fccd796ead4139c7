/*
 * Tests the platform ELF reader against objects produced by a test builder, which adds sections,
 * symbols, relocations and load segments, and then by tests that patch single header, section or
 * symbol fields of the built bytes. The main test runs for both 32- and 64-bit classes and both
 * byte orders. The other tests cover objects with segments only, the messages for bad magic and
 * for a bad segment extent, and names and compressed section data, which `parse` accepts and which
 * fail only when they are asked for. They also cover extended section counts, lookups past the end
 * of a table and how `section_kind` classifies type and flag combinations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu-platform/elf.hpp"
#include "testing/elf_builder.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace testing_support;
namespace elf = ipu::platform::elf;

// Returns the message of the ParseError that `parse` throws for `bytes`.
std::string parse_error(const std::vector<std::uint8_t>& bytes) {
  return error_of<elf::ParseError>([&] { elf::Object::parse(bytes); }).message();
}

struct Variant {
  bool elf64;
  bool big_endian;
};

class ReaderVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(ReaderVariants, ReadsSectionsSymbolsRelocationsAndSegments) {
  const Variant v = GetParam();
  ElfBuilder b({.elf64 = v.elf64, .big_endian = v.big_endian, .type = 2, .entry = 0x4c010});
  const auto text = b.add_text(".text", {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  const auto bss = b.add_bss(".bss", 32, 16);
  const auto main_sym = b.add_function("main", text, 4);
  const auto ext = b.add_undefined("external");
  b.add_symbol({.name = "$label", .section = text});
  b.add_symbol({.name = "abs", .binding = elf::kBindGlobal, .section = elf::kIndexAbsolute});
  // The symbol's section field holds the extended marker and its real section index comes from the
  // extended index table; both are checked below.
  b.add_symbol({.name = "far", .type = elf::kSymbolObject, .binding = elf::kBindGlobal, .extended_section = bss});
  b.add_rel(text, {.offset = 0, .type = 4, .symbol = main_sym});
  // A rela entry carries its own addend, while the rel entry above is read back with addend 0.
  b.add_rela(text, {.offset = 4, .type = 6, .symbol = ext, .addend = -8});
  // The segment's memory size of 0x20 exceeds its 4 bytes of file data; only the 4 bytes come back
  // from `segment_data`.
  b.add_load(0x4c010, {9, 9, 9, 9}, 0x20);
  const auto built = b.build();
  const auto object = elf::Object::parse(built.bytes);

  EXPECT_EQ(object.is_64(), v.elf64);
  EXPECT_EQ(object.big_endian(), v.big_endian);
  EXPECT_EQ(object.machine(), 248);
  EXPECT_EQ(object.file_type(), 2);
  EXPECT_EQ(object.entry(), 0x4c010u);

  // The section-name table is the last section the builder writes, so the count is its index plus
  // one.
  ASSERT_EQ(object.sections().size(), built.names_index + 1u);
  const auto& t = object.section(text);
  EXPECT_EQ(object.section_name(t), ".text");
  EXPECT_EQ(t.alignment, 8u);
  EXPECT_EQ(elf::section_kind(t), elf::SectionKind::Text);
  const auto data = object.section_data(t);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(object.section(bss).size, 32u);
  // Size 32 but no file contents, so the data view is empty.
  EXPECT_TRUE(object.section_data(object.section(bss)).empty());
  EXPECT_EQ(elf::section_kind(object.section(bss)), elf::SectionKind::Uninitialized);

  // Five symbols were added; the sixth is the entry at index 0, which puts "$label" at 3, "abs" at
  // 4 and "far" at 5.
  ASSERT_EQ(object.symbol_count(), 6u);
  const auto m = object.symbol(main_sym);
  EXPECT_EQ(object.symbol_name(m), "main");
  EXPECT_EQ(m.value, 4u);
  EXPECT_EQ(m.section, text);
  EXPECT_TRUE(object.is_definition(m));
  const auto e = object.symbol(ext);
  EXPECT_TRUE(e.undefined());
  EXPECT_FALSE(e.section.has_value());
  EXPECT_FALSE(object.is_definition(e));
  // The label has a section but is still not a definition.
  EXPECT_FALSE(object.is_definition(object.symbol(3)));  // a local "$" label
  const auto a = object.symbol(4);
  EXPECT_FALSE(a.section.has_value());
  // An absolute symbol has no section and so does not count as a definition.
  EXPECT_FALSE(object.is_definition(a));
  const auto far = object.symbol(5);
  EXPECT_EQ(far.section_field, elf::kIndexExtended);
  EXPECT_EQ(far.section, bss);
  EXPECT_TRUE(object.is_definition(far));

  std::vector<elf::Relocation> relocations(object.relocations(text).begin(), object.relocations(text).end());
  ASSERT_EQ(relocations.size(), 2u);
  EXPECT_EQ(relocations[0], (elf::Relocation{.offset = 0, .type = 4, .symbol = main_sym, .addend = 0}));
  EXPECT_EQ(relocations[1], (elf::Relocation{.offset = 4, .type = 6, .symbol = ext, .addend = -8}));
  EXPECT_TRUE(object.relocations(bss).empty());

  ASSERT_EQ(object.program_headers().size(), 1u);
  const auto& p = object.program_headers()[0];
  EXPECT_EQ(p.type, elf::kSegmentLoad);
  EXPECT_EQ(p.virtual_address, 0x4c010u);
  EXPECT_EQ(p.memory_size, 0x20u);
  const auto segment = object.segment_data(p);
  EXPECT_EQ(std::vector<std::uint8_t>(segment.begin(), segment.end()), (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

// Each case is named from its variant, for example "Elf32Little" or "Elf64Big".
INSTANTIATE_TEST_SUITE_P(AllClasses, ReaderVariants,
                         ::testing::Values(Variant{false, false}, Variant{false, true}, Variant{true, false},
                                           Variant{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.elf64 ? "Elf64" : "Elf32") +
                                  (info.param.big_endian ? "Big" : "Little");
                         });

// With no section headers the reader still yields both segments; the second has no file data and
// only a memory size of 0x40.
TEST(Reader, SegmentsOnlyExecutable) {
  ElfBuilder b({.type = 2, .entry = 0x4c000, .no_sections = true});
  b.add_load(0x4c000, std::vector<std::uint8_t>(0x100, 0xaa));
  b.add_load(0x4c100, {}, 0x40);
  const auto bytes = b.build().bytes;
  const auto object = elf::Object::parse(bytes);
  EXPECT_TRUE(object.sections().empty());
  EXPECT_EQ(object.symbol_count(), 0u);
  ASSERT_EQ(object.program_headers().size(), 2u);
  EXPECT_EQ(object.segment_data(object.program_headers()[0]).size(), 0x100u);
  EXPECT_EQ(object.program_headers()[1].memory_size, 0x40u);
  EXPECT_TRUE(object.segment_data(object.program_headers()[1]).empty());
}

TEST(Reader, MessagesForBadMagicAndSegmentExtent) {
  // An empty input, a foreign magic and a truncated ELF magic all give the same message.
  EXPECT_EQ(parse_error({}), "Unknown file magic");
  EXPECT_EQ(parse_error({'M', 'Z', 0, 0, 0, 0}), "Unknown file magic");
  EXPECT_EQ(parse_error({0x7f, 'E', 'L'}), "Unknown file magic");

  ElfBuilder b({.type = 2});
  b.add_load(0x4c000, {1, 2, 3, 4});
  auto built = b.build();
  // The file size is set to the whole file length, which cannot fit after the segment's offset;
  // `parse` still succeeds and only `segment_data` refuses it.
  built.set_segment(0, SegmentField::FileSize, built.bytes.size());
  const auto object = elf::Object::parse(built.bytes);
  const elf::ParseError e = error_of<elf::ParseError>([&] { object.segment_data(object.program_headers()[0]); });
  EXPECT_STREQ(e.what(), "Invalid ELF segment size or offset");
}

TEST(Reader, NamesAreCheckedWhenAskedFor) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  const auto sym = b.add_function("f", text);
  auto built = b.build();
  // Both name offsets point far past the string table; parsing succeeds, the names come back
  // empty, and `is_definition` still holds because it does not depend on the name.
  built.set(text, SectionField::Name, 0xffffff);
  built.set_symbol(sym, SymbolField::Name, 0xffffff);
  const auto object = elf::Object::parse(built.bytes);
  EXPECT_FALSE(object.section_name(object.section(text)).has_value());
  EXPECT_FALSE(object.symbol_name(object.symbol(sym)).has_value());
  EXPECT_TRUE(object.is_definition(object.symbol(sym)));
}

TEST(Reader, InvalidUtf8NameIsUnreadable) {
  ElfBuilder b;
  // Names that are not valid UTF-8 come back empty, just as out-of-range ones do.
  const auto text = b.add_text(std::string("\xff\xfe", 2), {0, 0, 0, 0});
  b.add_function(std::string("bad\xc0", 4), text);
  const auto bytes = b.build().bytes;
  const auto object = elf::Object::parse(bytes);
  EXPECT_FALSE(object.section_name(object.section(text)).has_value());
  EXPECT_FALSE(object.symbol_name(object.symbol(1)).has_value());
}

TEST(Reader, ExtendedSectionCountAndNameIndex) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  auto built = b.build();
  const auto count = built.names_index + 1;
  // A section count of 0 and the extended marker in the header make the reader take the real count
  // from section 0's size and the name-table index from its link.
  built.set(HeaderField::SectionCount, 0);
  built.set(HeaderField::NamesIndex, elf::kIndexExtended);
  built.set(0, SectionField::Size, count);
  built.set(0, SectionField::Link, built.names_index);
  const auto object = elf::Object::parse(built.bytes);
  EXPECT_EQ(object.sections().size(), count);
  EXPECT_EQ(object.section_name(object.section(text)), ".text");
}

// The compressed flag does not stop `parse`; only a request for the section's data is refused.
TEST(Reader, CompressedSectionDataIsRefused) {
  ElfBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecute | elf::kFlagCompressed,
                                   .data = {1, 2, 3, 4}});
  const auto bytes = b.build().bytes;
  const auto object = elf::Object::parse(bytes);
  EXPECT_THROW(object.section_data(object.section(text)), elf::ParseError);
}

TEST(Reader, LookupsOutsideTablesFail) {
  ElfBuilder b;
  b.add_text(".text", {0, 0, 0, 0});
  b.add_undefined("x");
  const auto bytes = b.build().bytes;
  const auto object = elf::Object::parse(bytes);
  // An index one past the end of either table throws, as does a relocation lookup for a section
  // that does not exist.
  EXPECT_THROW(object.section(object.sections().size()), elf::ParseError);
  EXPECT_THROW(object.symbol(object.symbol_count()), elf::ParseError);
  EXPECT_THROW(object.relocations(1000), elf::ParseError);
}

// Thread-local storage keeps an executable section as Text but turns writable or uninitialised
// ones into Other, strings plus write gives Data, and types 2 and 14 are Other even when
// allocated.
TEST(Reader, SectionKinds) {
  using K = elf::SectionKind;
  auto kind = [](std::uint32_t type, std::uint64_t flags) {
    return elf::section_kind(elf::Section{.type = type, .flags = flags});
  };
  EXPECT_EQ(kind(1, elf::kFlagAlloc | elf::kFlagExecute), K::Text);
  EXPECT_EQ(kind(1, elf::kFlagAlloc | elf::kFlagExecute | elf::kFlagThreadLocal), K::Text);
  EXPECT_EQ(kind(1, elf::kFlagAlloc | elf::kFlagWrite), K::Data);
  EXPECT_EQ(kind(1, elf::kFlagAlloc | elf::kFlagWrite | elf::kFlagThreadLocal), K::Other);
  EXPECT_EQ(kind(1, elf::kFlagAlloc), K::ReadOnlyData);
  EXPECT_EQ(kind(1, elf::kFlagAlloc | elf::kFlagStrings), K::ReadOnlyStrings);
  EXPECT_EQ(kind(1, elf::kFlagAlloc | elf::kFlagStrings | elf::kFlagWrite), K::Data);
  EXPECT_EQ(kind(1, 0), K::Other);
  EXPECT_EQ(kind(8, 0), K::Uninitialized);
  EXPECT_EQ(kind(8, elf::kFlagThreadLocal | elf::kFlagAlloc), K::Other);
  EXPECT_EQ(kind(2, elf::kFlagAlloc), K::Other);
  EXPECT_EQ(kind(14, elf::kFlagAlloc), K::Other);
}

}  // namespace
