/*
 * Feeds damaged, truncated, self-overlapping and byte-mutated objects to both inspect_object and
 * link. It checks that each one ends in the expected ElfError message or in success, never in
 * another exception or a crash. try_inspect and try_link turn every outcome into a string, so one
 * table of cases can compare both paths at once. Most cases start from the golden object, rebuild
 * it fresh, patch one field through the BuiltElf setters, and run both paths on the result. The
 * heap-peak test runs only when the sanitizer allocator's hooks are built in.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "ipu-elf/error.hpp"
#include "ipu-elf/inspect.hpp"
#include "ipu-elf/link.hpp"
#include "testing/heap_peak.hpp"
#include "testing/shared_bytes.hpp"

namespace {

using namespace ipu::elf;
using namespace testing_support;
namespace elf = ipu::platform::elf;
using Bytes = std::vector<std::uint8_t>;

LinkOptions golden_options() {
  LinkOptions o;
  o.entry_symbol = "main";
  o.retained_symbols = {"buffer"};
  o.externals = {{"ext_fn", 0x50000}};
  return o;
}

// "ok", or the message of the ElfError; anything else thrown fails the test.
std::string try_inspect(const Bytes& bytes) {
  try {
    inspect_object(bytes);
    return "ok";
  } catch (const ElfError& e) {
    return e.message();
  }
}

// Like try_inspect but through link with a single object. It defaults to golden_options, so the
// untouched golden object gives "ok".
std::string try_link(const Bytes& bytes, const LinkOptions& options = golden_options()) {
  try {
    link({bytes}, options);
    return "ok";
  } catch (const ElfError& e) {
    return e.message();
  }
}

// One row of BrokenFields: a patch applied to a freshly built golden object, and the exact result
// expected from inspection and from linking.
struct Broken {
  const char* name;
  std::function<void(BuiltElf&, const golden::Indexes&)> patch;
  std::string inspect;  // "ok" when inspection is lenient about it
  std::string link;
};

// Some rows leave inspection at "ok" while linking fails. In each of them the patched field is a
// section's size, offset, alignment or compression flag, a symbol's section index or name, or a
// relocation's symbol index. The numbers in the messages are the golden builder's indexes: section
// 1 is .text, 2 is .data, symbol 5 is table and symbol 8 is ext_fn.
TEST(Hostile, BrokenFields) {
  // For a bad class, byte order or magic, inspection answers with this link-kind message. Linking
  // reports the reader's object error for the same bytes.
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  auto obj = [](const char* text) { return std::string("object error: ") + text; };
  const std::vector<Broken> cases = {
      {"section table past the end", [](BuiltElf& e, auto&) { e.set(HeaderField::SectionOffset, e.bytes.size()); },
       obj("Invalid ELF section header table size or offset"), obj("Invalid ELF section header table size or offset")},
      {"section table offset near 2^32",
       [](BuiltElf& e, auto&) { e.set(HeaderField::SectionOffset, 0xfffffff0); },
       obj("Invalid ELF section header table size or offset"), obj("Invalid ELF section header table size or offset")},
      {"section count past the end", [](BuiltElf& e, auto&) { e.set(HeaderField::SectionCount, 0xfffe); },
       obj("Invalid ELF section header table size or offset"), obj("Invalid ELF section header table size or offset")},
      {"section entry size", [](BuiltElf& e, auto&) { e.set(HeaderField::SectionEntrySize, 41); },
       obj("Invalid ELF section header entry size"), obj("Invalid ELF section header entry size")},
      {"extended section count past the end",
       [](BuiltElf& e, auto&) {
         // Under ELF extended numbering, a section count of 0 sends the reader to section 0's size
         // field for the real count. All ones there asks for far more headers than the file holds.
         e.set(HeaderField::SectionCount, 0);
         e.set(0, SectionField::Size, 0xffffffff);
       },
       obj("Invalid ELF section header table size or offset"), obj("Invalid ELF section header table size or offset")},
      {"name table index", [](BuiltElf& e, auto&) { e.set(HeaderField::NamesIndex, 200); },
       obj("Invalid ELF section name table index"), obj("Invalid ELF section name table index")},
      {"program headers past the end",
       [](BuiltElf& e, auto&) {
         e.set(HeaderField::ProgramCount, 1);
         // A single program header starting 8 bytes before the end cannot fit, because an ELF32
         // program header is 32 bytes.
         e.set(HeaderField::ProgramOffset, e.bytes.size() - 8);
       },
       obj("Invalid ELF program header table size or offset"), obj("Invalid ELF program header table size or offset")},
      {"program header entry size",
       [](BuiltElf& e, auto&) {
         e.set(HeaderField::ProgramCount, 1);
         // An entry size of 0 with a non-zero count is refused, not read as zero-length entries.
         e.set(HeaderField::ProgramEntrySize, 0);
       },
       obj("Invalid ELF program header entry size"), obj("Invalid ELF program header entry size")},
      {"symbol table past the end",
       [](BuiltElf& e, auto&) { e.set(e.symbol_table_index, SectionField::Offset, 0xfffffff0); },
       obj("Invalid ELF symbol table size or offset"), obj("Invalid ELF symbol table size or offset")},
      {"symbol table size", [](BuiltElf& e, auto&) { e.set(e.symbol_table_index, SectionField::Size, 0xfffffff0); },
       obj("Invalid ELF symbol table size or offset"), obj("Invalid ELF symbol table size or offset")},
      {"symbol table partial entry", [](BuiltElf& e, auto&) { e.set(e.symbol_table_index, SectionField::Size, 20); },
       obj("Invalid ELF symbol table size or offset"), obj("Invalid ELF symbol table size or offset")},
      {"symbol entry size", [](BuiltElf& e, auto&) { e.set(e.symbol_table_index, SectionField::EntrySize, 24); },
       obj("Invalid ELF symbol table entry size"), obj("Invalid ELF symbol table entry size")},
      {"symbol string table link", [](BuiltElf& e, auto&) { e.set(e.symbol_table_index, SectionField::Link, 500); },
       obj("Invalid ELF symbol string table index"), obj("Invalid ELF symbol string table index")},
      {"relocation target section",
       [](BuiltElf& e, auto& i) { e.set(e.relocation_table(i.text), SectionField::Info, 300); },
       obj("Invalid ELF relocation target section index"), obj("Invalid ELF relocation target section index")},
      {"relocation entry size",
       [](BuiltElf& e, auto& i) { e.set(e.relocation_table(i.text), SectionField::EntrySize, 8); },
       obj("Invalid ELF relocation entry size"), obj("Invalid ELF relocation entry size")},
      {"relocation table size",
       [](BuiltElf& e, auto& i) { e.set(e.relocation_table(i.text, false), SectionField::Size, 13); },
       obj("Invalid ELF relocation table size or offset"), obj("Invalid ELF relocation table size or offset")},
      {"relocation table past the end",
       [](BuiltElf& e, auto& i) { e.set(e.relocation_table(i.text), SectionField::Offset, 0xffffffff); },
       obj("Invalid ELF relocation table size or offset"), obj("Invalid ELF relocation table size or offset")},
      {"relocation symbol index",
       [](BuiltElf& e, auto& i) {
         // ELF32 r_info holds the symbol index in its top 24 bits and the type in the low 8. This
         // value keeps type 4 and names symbol 16777215. Inspection collects only the type and
         // passes; the linker resolves the symbol and refuses.
         e.set_relocation(e.relocation_table(i.text), 0, RelocationField::Info, (0xffffffu << 8) | 4);
       },
       "ok", obj("Invalid ELF symbol index 16777215")},
      {"symbol section index outside the table",
       [](BuiltElf& e, auto& i) { e.set_symbol(i.main, SymbolField::Section, 0x1234); }, "ok",
       obj("Invalid ELF section index 4660")},
      {"extended index without its table",
       [](BuiltElf& e, auto& i) { e.set_symbol(i.table, SymbolField::Section, 0xffff); },
       obj("Missing extended section index of ELF symbol 5"), obj("Missing extended section index of ELF symbol 5")},
      {"section data past the end", [](BuiltElf& e, auto& i) { e.set(i.text, SectionField::Size, 0x7fffffff); }, "ok",
       obj("Invalid ELF section 1 size or offset")},
      {"section offset past the end", [](BuiltElf& e, auto& i) { e.set(i.data, SectionField::Offset, 0xfffffffc); },
       "ok", obj("Invalid ELF section 2 size or offset")},
      {"alignment not a power of two", [](BuiltElf& e, auto& i) { e.set(i.data, SectionField::Alignment, 3); }, "ok",
       "link error: non-power-of-two section alignment"},
      {"alignment all ones", [](BuiltElf& e, auto& i) { e.set(i.bss, SectionField::Alignment, 0xffffffff); }, "ok",
       "link error: non-power-of-two section alignment"},
      {"uninitialised data past 2^32", [](BuiltElf& e, auto& i) { e.set(i.bss, SectionField::Size, 0xfffffff0); },
       "ok", "link error: image address overflow"},
      {"names table past the end",
       [](BuiltElf& e, auto&) { e.set(e.names_index, SectionField::Offset, 0xfffffff0); }, "ok", "ok"},
      {"symbol names past the end",
       [](BuiltElf& e, auto&) { e.set(e.string_table_index, SectionField::Offset, 0xfffffff0); }, "ok",
       "link error: missing retained symbol main"},
      {"undefined name unreadable",
       [](BuiltElf& e, auto& i) { e.set_symbol(i.ext_fn, SymbolField::Name, 0xffffff); }, "ok",
       obj("Invalid ELF symbol 8 name")},
      {"class", [](BuiltElf& e, auto&) { e.set(HeaderField::Class, 3); }, not_elf32,
       obj("Unsupported ELF class 3")},
      {"data encoding", [](BuiltElf& e, auto&) { e.set(HeaderField::Data, 0); }, not_elf32,
       obj("Unsupported ELF data encoding 0")},
      {"magic", [](BuiltElf& e, auto&) { e.set(0, 1, 0); }, not_elf32, obj("Unknown file magic")},
      {"compressed text",
       [](BuiltElf& e, auto& i) {
         // Only the flag changes and the section bytes stay as they were. Still, the linker
         // refuses the section as compressed, while inspection passes.
         e.set(i.text, SectionField::Flags, elf::kFlagAlloc | elf::kFlagExecute | elf::kFlagCompressed);
       },
       "ok", obj("Compressed ELF section 1 is not supported")},
  };
  for (const auto& c : cases) {
    golden::Indexes indexes;
    // A new golden object for each case, so no patch carries over to the next one. indexes tells
    // the patch where the sections and symbols are.
    auto built = golden::builder(&indexes).build();
    c.patch(built, indexes);
    EXPECT_EQ(try_inspect(built.bytes), c.inspect) << c.name;
    EXPECT_EQ(try_link(built.bytes), c.link) << c.name;
  }
}

// Headers that name the same bytes again: work beyond what the file holds is refused before it
// is done; sharing within that stays readable.
TEST(Hostile, HeadersThatShareBytes) {
  // One prebuilt object from the shared-bytes helpers, with the outcome expected from each path.
  struct Case {
    const char* name;
    Bytes object;
    std::string inspect;
    std::string link;
  };
  // Relocation headers that point at the same table are counted entry by entry. 1,600 headers over
  // 8,192 entries make over 13 million entries from a file that holds one table, so both paths
  // refuse.
  const std::string tables = "object error: Invalid ELF relocation tables: more entries than the file holds";
  const std::vector<Case> cases = {
      {"1,600 relocation headers over one table of 8,192", shared_relocation_object(1600, 8192), tables, tables},
      {"two relocation headers over a small table", shared_relocation_object(2, 4), "ok", "ok"},
      {"256 data sections over 4 KiB", shared_data_object(256, 4096), "ok",
       "object error: Invalid ELF sections: laid-out data exceeds the file"},
      {"two data sections over 16 bytes", shared_data_object(2, 16), "ok", "ok"},
      {"2,048 definitions named by suffixes of one name", suffix_named_definitions(2048, 0x10000),
       "ok", "object error: Invalid ELF symbol names: more name bytes than the objects hold"},
      {"four definitions named by suffixes of one name", suffix_named_definitions(4, 0x400),
       "ok", "link error: missing retained symbol main"},
  };
  // Only an entry symbol, with no retained symbols or externals. The four-suffix object defines no
  // main, so it fails on that root rather than on its names.
  LinkOptions options;
  options.entry_symbol = "main";
  for (const Case& c : cases) {
    EXPECT_EQ(try_inspect(c.object), c.inspect) << c.name;
    EXPECT_EQ(try_link(c.object, options), c.link) << c.name;
  }
  // A shared table gives its types once, as one table would.
  EXPECT_EQ(inspect_object(shared_relocation_object(2, 4)).relocation_types, std::vector<std::uint32_t>{4});
}

// Relocations that all name one section: inspection keeps their types as a set and reachability
// holds that section once on its work list, so neither holds anything per relocation.
TEST(Hostile, ManyRelocationsHoldNothingEach) {
#ifndef HEAP_PEAK_MEASURED
  GTEST_SKIP() << "needs the sanitizer allocator's hooks";
#else
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  const auto data = b.add_data(".data", {0, 0, 0, 0});
  b.add_function("main", text);
  const auto table = b.add_object("table", data);
  // 65,536 relocations against one symbol of one section. Any per-relocation record, even of a few
  // bytes, would break the 16 KiB limits below.
  for (int i = 0; i < 65536; ++i) b.add_rel(text, {.offset = 0, .type = 4, .symbol = table});
  const Bytes object = b.build().bytes;
  // reachable_sections takes parsed objects and root names directly, so this measures reachability
  // alone, without layout or relocation.
  const auto parsed = std::vector<elf::Object>{elf::Object::parse(object)};
  const std::vector<std::string> roots{"main"};
  std::size_t sections = 0;
  EXPECT_LT(heap_peak([&] { sections = reachable_sections(parsed, roots).size(); }), 16u * 1024);
  // Two sections are reached: .text from the root main, and .data through the relocations to
  // table, however many there are.
  EXPECT_EQ(sections, 2u);
  ObjectSummaryView summary;
  EXPECT_LT(heap_peak([&] { summary = view_object(object); }), 16u * 1024);
  // The view of the same object also stays under 16 KiB while it folds 65,536 identical types into
  // the single entry 4.
  EXPECT_EQ(summary.relocation_types, std::vector<std::uint32_t>{4});
#endif
}

TEST(Hostile, TruncatedObjects) {
  const Bytes whole = golden::object();
  // Every proper prefix, from empty to one byte short, must be refused by both paths. The loop
  // stops before the whole size, which would succeed.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_NE(try_inspect(part), "ok") << size;
    EXPECT_NE(try_link(part), "ok") << size;
  }
}

// Every byte of an object changed in several ways, through both inspection and linking: each
// result is a summary, an image or an ElfError, never another exception or a crash.
void sweep(const Bytes& object, const LinkOptions& options) {
  // Counts refusals over all mutations and both paths. The only check on the results is that at
  // least one was refused, which shows the mutations reach the readers' checks. An exception other
  // than ElfError escapes try_inspect or try_link and fails the test.
  std::size_t refused = 0;
  for (std::size_t at = 0; at < object.size(); ++at) {
    for (int how = 0; how < 4; ++how) {
      Bytes bytes = object;
      // Four mutations per byte: all bits flipped, zeroed, incremented (0xff wraps to 0), and the
      // top bit flipped, which turns small values into large ones and back.
      switch (how) {
        case 0: bytes[at] ^= 0xff; break;
        case 1: bytes[at] = 0; break;
        case 2: bytes[at] = static_cast<std::uint8_t>(bytes[at] + 1); break;
        case 3: bytes[at] ^= 0x80; break;
      }
      if (try_inspect(bytes) != "ok") ++refused;
      if (try_link(bytes, options) != "ok") ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(Hostile, MutationSweepElf32) {
  // Without uninitialised data, a mutated size can only name bytes the file must hold, so no
  // mutation asks for a huge image.
  LinkOptions options;
  options.entry_symbol = "main";
  options.externals = {{"ext_fn", 0x50000}};
  // builder(nullptr, false) leaves out .bss and buffer, so these options retain nothing.
  sweep(golden::builder(nullptr, false).build().bytes, options);
}

TEST(Hostile, MutationSweepElf64BigEndian) {
  LinkOptions options;
  options.entry_symbol = "main";
  options.externals = {{"ext_fn", 0x50000}};
  // Inspection refuses an ELF64 or big-endian header, as Inspect.HeaderChecks shows. None of the
  // four mutations turns the class or data byte 2 into 1, so every inspection is refused. The
  // sweep mostly works the linker's reader on this format.
  sweep(golden::builder(nullptr, false, {.elf64 = true, .big_endian = true}).build().bytes, options);
}

}  // namespace
