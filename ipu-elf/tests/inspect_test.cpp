/*
 * Checks inspect_object's summary of a relocatable object and to_json's formatting of it. The
 * summary holds the architecture, section names in header order, sorted defined and undefined
 * symbol names, and the distinct relocation types. Objects come from the golden builder or from
 * small ElfBuilder objects, and HeaderChecks patches raw header bytes. Errors are caught with
 * error_of, so a test can check their message, kind and cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden.hpp"
#include "ipu-elf/error.hpp"
#include "ipu-elf/inspect.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::elf;
using namespace testing_support;
namespace elf = ipu::platform::elf;

// Runs inspection on bytes that should be refused and returns the ElfError it throws.
ElfError inspect_error(const std::vector<std::uint8_t>& bytes) {
  return error_of<ElfError>([&] { inspect_object(bytes); });
}

TEST(Inspect, GoldenObjectSummaryAndJson) {
  const auto summary = inspect_object(golden::object());
  // Sections follow header order and include the relocation, symbol, string and name tables the
  // builder adds. Defined symbols are sorted; they leave out the file symbol and the local "$x"
  // label but keep the local function helper.
  EXPECT_EQ(summary, (ObjectSummary{
                         .architecture = "Zoredivo",
                         .sections = {".text", ".data", ".bss", ".unused", ".rela.text", ".rel.text", ".symtab",
                                      ".strtab", ".shstrtab"},
                         .defined_symbols = {"buffer", "helper", "main", "table", "unused"},
                         .undefined_symbols = {"ext_fn"},
                         .relocation_types = {4, 7},
                     }));
  // Two-space indentation, one array element per line, and keys in the summary's field order.
  EXPECT_EQ(to_json(summary),
            "{\n"
            "  \"architecture\": \"Zoredivo\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n    \".data\",\n    \".bss\",\n    \".unused\",\n    \".rela.text\",\n"
            "    \".rel.text\",\n    \".symtab\",\n    \".strtab\",\n    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"buffer\",\n    \"helper\",\n    \"main\",\n    \"table\",\n    \"unused\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [\n"
            "    \"ext_fn\"\n"
            "  ],\n"
            "  \"relocation_types\": [\n"
            "    4,\n    7\n"
            "  ]\n"
            "}");
}

TEST(Inspect, EmptyListsInJson) {
  ElfBuilder b;
  b.add_text(".text", {0, 0, 0, 0});
  const auto summary = inspect_object(b.build().bytes);
  EXPECT_TRUE(summary.defined_symbols.empty());
  EXPECT_TRUE(summary.undefined_symbols.empty());
  EXPECT_TRUE(summary.relocation_types.empty());
  // Empty arrays print as [] on the key's own line. With no symbols, no symbol or string table
  // appears among the sections.
  EXPECT_EQ(to_json(summary),
            "{\n  \"architecture\": \"Zoredivo\",\n  \"sections\": [\n    \".text\",\n    \".shstrtab\"\n  ],\n"
            "  \"defined_symbols\": [],\n  \"undefined_symbols\": [],\n  \"relocation_types\": []\n}");
}

TEST(Inspect, HeaderChecks) {
  auto object = golden::object();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // A copy of the golden object with one byte replaced.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto copy = object;
    copy[at] = value;
    return copy;
  };
  // e_machine is the 16-bit little-endian field at offset 18 of the ELF header, so it is written
  // low byte first.
  auto machine = [&](std::uint16_t m) {
    auto copy = object;
    copy[18] = static_cast<std::uint8_t>(m);
    copy[19] = static_cast<std::uint8_t>(m >> 8);
    return copy;
  };
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  // "19 bytes" ends inside e_machine. Too-short, wrong-magic, 64-bit and big-endian input all get
  // the same not_elf32 message.
  std::vector<Case> cases = {
      {"19 bytes", std::vector<std::uint8_t>(object.begin(), object.begin() + 19), not_elf32},
      {"empty", {}, not_elf32},
      {"magic", with(1, 'e'), not_elf32},
      {"64-bit", with(4, 2), not_elf32},
      {"big-endian", with(5, 2), not_elf32},
      {"machine 0", machine(0), "link error: ELF machine 0x0 is not Zoredivo"},
      {"machine 40", machine(40), "link error: ELF machine 0x28 is not Zoredivo"},
      {"machine 0x1f8", machine(0x1f8), "link error: ELF machine 0x1f8 is not Zoredivo"},
  };
  for (const auto& c : cases) {
    const auto e = inspect_error(c.bytes);
    EXPECT_EQ(e.message(), c.message) << c.name;
    // Every header refusal here is Kind::Link. The reader's own refusals are Kind::Object, as the
    // next test shows.
    EXPECT_EQ(e.kind(), ElfError::Kind::Link) << c.name;
  }
  // 0xf8 is accepted. 0x1f8 shares its low byte and is refused, so both bytes of e_machine are
  // compared.
  EXPECT_NO_THROW(inspect_object(machine(0xf8)));

  ElfBuilder big({.big_endian = true});
  big.add_text(".text", {0, 0, 0, 0});
  // Big-endian and ELF64 objects made by the builder are refused the same way as the patched
  // bytes.
  EXPECT_EQ(inspect_error(big.build().bytes).message(), not_elf32);
  ElfBuilder wide({.elf64 = true});
  wide.add_text(".text", {0, 0, 0, 0});
  EXPECT_EQ(inspect_error(wide.build().bytes).message(), not_elf32);
}

TEST(Inspect, ReaderRefusalIsObjectErrorWithCause) {
  auto built = golden::builder().build();
  // A section header table starting at the file's end is refused by the reader. The error carries
  // the Object kind, an "object error: " prefix, and the reader's error as its cause.
  built.set(HeaderField::SectionOffset, built.bytes.size());
  const auto e = inspect_error(built.bytes);
  EXPECT_EQ(e.kind(), ElfError::Kind::Object);
  EXPECT_EQ(e.message(), "object error: Invalid ELF section header table size or offset");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "Invalid ELF section header table size or offset");
}

TEST(Inspect, SymbolClassification) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  b.add_function("static_fn", text, 0, elf::kBindLocal);
  b.add_symbol({.name = "$local_label", .section = text});
  b.add_symbol({.name = "$global_label", .binding = elf::kBindGlobal, .section = text});
  b.add_symbol({.name = "plain_label", .section = text});
  b.add_symbol({.name = "notype_global", .binding = elf::kBindGlobal, .section = text});
  b.add_symbol({.name = "weak_fn", .type = elf::kSymbolFunction, .binding = elf::kBindWeak, .section = text});
  b.add_symbol({.name = "source.c", .type = elf::kSymbolFile, .section = elf::kIndexAbsolute});
  b.add_symbol({.name = "absolute", .type = elf::kSymbolObject, .binding = elf::kBindGlobal,
                .section = elf::kIndexAbsolute});
  b.add_symbol({.name = "common", .type = elf::kSymbolObject, .binding = elf::kBindGlobal,
                .section = elf::kIndexCommon});
  b.add_symbol({.name = "section_sym", .type = elf::kSymbolSection, .section = text});
  b.add_symbol({.name = "tls", .type = 6, .binding = elf::kBindGlobal, .section = text});
  b.add_symbol({.name = "far", .type = elf::kSymbolFunction, .binding = elf::kBindGlobal, .extended_section = text});
  b.add_symbol({.name = "dup", .type = elf::kSymbolObject, .section = text});
  b.add_symbol({.name = "dup", .type = elf::kSymbolObject, .section = text});
  b.add_symbol({.name = "", .type = elf::kSymbolObject, .binding = elf::kBindGlobal, .section = text});
  b.add_undefined("zeta");
  b.add_undefined("alpha");
  b.add_symbol({.name = "undefined_file", .type = elf::kSymbolFile});
  const auto summary = inspect_object(b.build().bytes);
  // Local functions and local no-type symbols count as defined. A "$" name is left out only when
  // it is local. File, absolute, common and section symbols, type 6 and the empty name are left
  // out too. Duplicates stay, and the extended section index of "far" still counts as defined. An
  // undefined file symbol is not listed as undefined.
  EXPECT_EQ(summary.defined_symbols,
            (std::vector<std::string>{"$global_label", "dup", "dup", "far", "notype_global", "plain_label",
                                      "static_fn", "weak_fn"}));
  EXPECT_EQ(summary.undefined_symbols, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(Inspect, NamesSortByteWise) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  for (const char* name : {"b", "\xc3\xa9", "B", "ab", "a", "_"}) b.add_function(name, text);
  // Sorted by unsigned byte: "B" (0x42) before "_" (0x5f) before "a" (0x61), and "a" before its
  // extension "ab". The UTF-8 "é" starts with 0xc3, so it comes last.
  EXPECT_EQ(inspect_object(b.build().bytes).defined_symbols,
            (std::vector<std::string>{"B", "_", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(Inspect, UnreadableNamesAreLeftOut) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  b.add_text(std::string("\xff", 1), {0, 0, 0, 0});
  b.add_function(std::string("bad\xfe", 4), text);
  b.add_function("good", text);
  b.add_symbol({.name = std::string("\xc0\x80", 2), .binding = elf::kBindGlobal});
  // Names that are not valid UTF-8 are dropped from their lists, and the object is still accepted.
  // Here they are a lone 0xff section, "bad" with a trailing 0xfe, and the overlong "\xc0\x80".
  const auto summary = inspect_object(b.build().bytes);
  EXPECT_EQ(summary.sections, (std::vector<std::string>{".text", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary.defined_symbols, (std::vector<std::string>{"good"}));
  EXPECT_TRUE(summary.undefined_symbols.empty());
  EXPECT_NO_THROW(to_json(summary));
}

TEST(Inspect, JsonNeverThrowsOnInvalidUtf8) {
  // The summary is built directly, so its invalid bytes never passed through inspection's filter.
  // to_json replaces them with U+FFFD, encoded EF BF BD, instead of throwing.
  ObjectSummary summary{.architecture = "Zoredivo", .sections = {std::string("\xff\xfe", 2)}};
  EXPECT_NE(to_json(summary).find("\xef\xbf\xbd"), std::string::npos);
}

TEST(Inspect, RelocationTypesDistinctAscending) {
  ElfBuilder b;
  const auto text = b.add_text(".text", std::vector<std::uint8_t>(16, 0));
  const auto data = b.add_data(".data", std::vector<std::uint8_t>(16, 0));
  const auto sym = b.add_function("f", text);
  b.add_rel(text, {.offset = 0, .type = 4, .symbol = sym});
  b.add_rela(data, {.offset = 0, .type = 1, .symbol = sym});
  b.add_rel(text, {.offset = 4, .type = 4, .symbol = sym});
  b.add_rel(data, {.offset = 8, .type = 0, .symbol = 0});
  // Types 4, 1, 4 and 0 come from two sections and from both REL and RELA tables. Duplicates merge
  // and the list sorts ascending. Type 0 with symbol 0 is still counted.
  EXPECT_EQ(inspect_object(b.build().bytes).relocation_types, (std::vector<std::uint32_t>{0, 1, 4}));
}

TEST(Inspect, RelocationTablesNotLinkedToTheSymbolTableAreIgnored) {
  ElfBuilder b;
  const auto text = b.add_text(".text", std::vector<std::uint8_t>(8, 0));
  const auto sym = b.add_function("f", text);
  b.add_rel(text, {.offset = 0, .type = 9, .symbol = sym});
  auto built = b.build();
  // A link of 0 detaches the REL table of .text from the symbol table, so inspection does not
  // collect its types.
  built.set(built.relocation_table(text, false), SectionField::Link, 0);
  EXPECT_TRUE(inspect_object(built.bytes).relocation_types.empty());
  // Not linked to the symbol table: its broken target is not looked at either.
  built.set(built.relocation_table(text, false), SectionField::Info, 999);
  EXPECT_NO_THROW(inspect_object(built.bytes));
}

}  // namespace
