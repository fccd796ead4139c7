/*
 * Tests link, which takes one or more objects and lays out, at image_base, the sections reachable
 * from the entry and retained symbols. It applies their relocations and returns the image bytes,
 * the entry address and the symbol addresses. link_error turns each run into "linked" or the
 * ElfError message, so tables of cases can compare outcomes. As the expected bytes show, each
 * section starts at its absolute address rounded up to its alignment after the previous one, in
 * object and section order, and gaps are zero. Type 4 writes address plus addend as a 32-bit
 * little-endian word, while type 0 leaves the bytes as they were and only makes its target
 * reachable.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "golden.hpp"
#include "ipu-elf/error.hpp"
#include "ipu-elf/link.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::elf;
using namespace testing_support;
namespace elf = ipu::platform::elf;
using Bytes = std::vector<std::uint8_t>;
using Symbols = std::map<std::string, std::uint32_t, std::less<>>;

// Returns the ElfError message, or "linked" when link returns normally.
std::string link_error(const std::vector<Bytes>& objects, const LinkOptions& options) {
  try {
    link(objects, options);
  } catch (const ElfError& e) {
    return e.message();
  }
  return "linked";
}

// Just a base (0x4c000 by default) and an entry, with no retained symbols and no externals.
LinkOptions options(std::string entry, std::uint32_t base = 0x4c000) {
  LinkOptions o;
  o.image_base = base;
  o.entry_symbol = std::move(entry);
  return o;
}

TEST(Link, GoldenObjectAtTwoBases) {
  LinkOptions o = options("main");
  o.retained_symbols = {"buffer"};
  o.externals = {{"ext_fn", 0x50000}};
  const auto linked = link({golden::object()}, o);
  EXPECT_EQ(linked.base, 0x4c000u);
  // main sits at offset 0 of .text, so the entry equals the base.
  EXPECT_EQ(linked.entry, 0x4c000u);
  // text at 0 (relocated word at 0, masked word at 12), data at 16, bss at 32.
  EXPECT_EQ(linked.bytes, (Bytes{0x14, 0xc0, 0x04, 0x00, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                                 0x00, 0x40, 0xfd, 0xff, 1,    2,    3,    4,    5,    6,    7,    8,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0}));
  // The map holds global and local definitions from placed sections, plus externals. The "$x"
  // label, the file symbol and unused are absent. The word at 0 is table+4 = 0x4c014. .data sits
  // at 16, already a multiple of 8. .bss follows at 32 after 8 zero bytes.
  EXPECT_EQ(linked.symbols, (Symbols{{"buffer", 0x4c020}, {"ext_fn", 0x50000}, {"helper", 0x4c008},
                                     {"main", 0x4c000}, {"table", 0x4c010}}));

  o.image_base = 0x4c004;
  const auto shifted = link({golden::object()}, o);
  EXPECT_EQ(shifted.base, 0x4c004u);
  EXPECT_EQ(shifted.entry, 0x4c004u);
  // Alignment works on addresses: data moves to 0x4c018 (offset 0x14), bss to 0x4c020 (0x1c).
  EXPECT_EQ(shifted.bytes, (Bytes{0x1c, 0xc0, 0x04, 0x00, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                                  0x00, 0x40, 0xfd, 0xff, 0,    0,    0,    0,    1,    2,    3,    4,
                                  5,    6,    7,    8,    0,    0,    0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0}));
  // helper and main move with .text by 4, and table moves by 8. buffer stays at 0x4c020, because
  // .data now ends there. The word at 0 becomes table+4 = 0x4c01c, and the image is 0x1c + 16 = 44
  // bytes.
  EXPECT_EQ(shifted.symbols, (Symbols{{"buffer", 0x4c020}, {"ext_fn", 0x50000}, {"helper", 0x4c00c},
                                      {"main", 0x4c004}, {"table", 0x4c018}}));
}

TEST(Link, UnreachableSectionsAndTheirSymbolsAreLeftOut) {
  LinkOptions o = options("main");
  o.externals = {{"ext_fn", 0x50000}};
  const auto linked = link({golden::object()}, o);
  // Without the retained symbol, bss is not reached; unused never is.
  EXPECT_EQ(linked.bytes.size(), 24u);
  // .data is still reached through the RELA from .text to table, so the 24 bytes are .text's 16
  // and .data's 8.
  EXPECT_FALSE(linked.symbols.contains("buffer"));
  EXPECT_FALSE(linked.symbols.contains("unused"));
  // Without externals ext_fn has no address, and the REL at 12 in the reached .text needs one.
  EXPECT_EQ(link_error({golden::object()}, options("main")), "link error: undefined symbol ext_fn");
}

TEST(Link, AlignmentOnAbsoluteAddresses) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4}, 0x100);
  b.add_function("main", text);
  const auto linked = link({b.build().bytes}, options("main", 0x4c010));
  EXPECT_EQ(linked.entry, 0x4c100u);
  // At base 0x4c010 with alignment 0x100, .text starts at 0x4c100, image offset 0xf0. So 0xf0 zero
  // bytes precede its 4 bytes.
  ASSERT_EQ(linked.bytes.size(), 0xf4u);
  EXPECT_EQ(linked.bytes[0xef], 0);
  EXPECT_EQ(linked.bytes[0xf0], 1);
}

TEST(Link, SectionsOfSizesSixAndEight) {
  ElfBuilder b;
  const auto a = b.add_text(".a", {1, 1, 1, 1, 1, 1});
  const auto c = b.add_rodata(".b", {2, 2, 2, 2, 2, 2, 2, 2});
  b.add_function("main", a);
  b.add_rel(a, {.offset = 0, .type = 0, .symbol = b.add_object("ro", c, 0, elf::kBindLocal)});
  const auto linked = link({b.build().bytes}, options("main"));
  // .a is 6 bytes and .b starts at offset 8 after two zero bytes. The type 0 relocation at 0 only
  // reaches .b and leaves .a's first word as it was.
  EXPECT_EQ(linked.bytes, (Bytes{1, 1, 1, 1, 1, 1, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(linked.symbols.at("ro"), 0x4c008u);
}

TEST(Link, ZeroSizeSectionTakesNoSpaceAndItsSymbolsAreDropped) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  const auto empty = b.add_data(".empty", {}, 16);
  b.add_function("main", text);
  b.add_object("marker", empty);
  LinkOptions o = options("main");
  o.retained_symbols = {"marker"};
  const auto linked = link({b.build().bytes}, o);
  EXPECT_EQ(linked.bytes.size(), 4u);
  // .empty is reached through the retained marker, but at 0 bytes it gets no space and no padding
  // for its alignment of 16. marker is not listed, because its section was never placed.
  EXPECT_FALSE(linked.symbols.contains("marker"));

  ElfBuilder c;
  const auto t2 = c.add_text(".text", {1, 2, 3, 4});
  const auto e2 = c.add_data(".empty", {}, 16);
  c.add_function("main", t2);
  c.add_rel(t2, {.offset = 0, .type = 4, .symbol = c.add_object("marker", e2, 0, elf::kBindLocal)});
  // A relocation against a symbol in such a section is an error, not skipped.
  EXPECT_EQ(link_error({c.build().bytes}, options("main")), "link error: symbol refers to discarded section");
}

TEST(Link, UninitialisedDataAtTheEndLengthensTheImage) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  const auto bss = b.add_bss(".bss", 12, 8);
  b.add_function("main", text);
  b.add_rel(text, {.offset = 0, .type = 0, .symbol = b.add_object("zeros", bss, 4, elf::kBindLocal)});
  const auto linked = link({b.build().bytes}, options("main"));
  // The 12-byte .bss aligned to 8 starts at offset 8 after 4 zero bytes. Its zeros extend the
  // image to 20 bytes, and zeros at .bss+4 is 0x4c00c.
  EXPECT_EQ(linked.bytes, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(linked.symbols.at("zeros"), 0x4c00cu);
}

TEST(Link, KindsThatAreNeverLaidOut) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {1, 2, 3, 4});
  // A note section (type 7) is allocated, yet it is still left out.
  const auto note = b.add_section({.name = ".note", .type = 7, .flags = elf::kFlagAlloc, .data = {9, 9, 9, 9}});
  const auto plain = b.add_section({.name = ".comment", .data = {9, 9, 9, 9}});
  const auto tdata = b.add_section({.name = ".tdata", .flags = elf::kFlagAlloc | elf::kFlagWrite | elf::kFlagThreadLocal,
                                    .data = {9, 9, 9, 9}});
  const auto tbss = b.add_section({.name = ".tbss", .type = elf::kSectionNoBits,
                                   .flags = elf::kFlagAlloc | elf::kFlagWrite | elf::kFlagThreadLocal, .size = 8});
  b.add_function("main", text);
  LinkOptions o = options("main");
  for (auto s : {note, plain, tdata, tbss}) {
    // Not "s" + std::to_string(s): g++ 12 at -O3 takes that for an overlapping copy.
    o.retained_symbols.push_back(std::string("s").append(std::to_string(s)));
    b.add_object(o.retained_symbols.back(), s);
  }
  const auto linked = link({b.build().bytes}, o);
  // Each of the four sections has a retained symbol, so reachability is not what drops them. Note,
  // unallocated, thread-local data and thread-local bss sections are left out by kind, and their
  // symbols vanish without an error.
  EXPECT_EQ(linked.bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(linked.symbols, (Symbols{{"main", 0x4c000}}));
}

// Two objects: the first calls `shared` and refers to its own local `value`; the second defines
// `shared` and another local `value`.
std::vector<Bytes> two_objects(bool second_value_placed) {
  ElfBuilder a;
  const auto at = a.add_text(".text", {0, 0, 0, 0, 0, 0, 0, 0});
  const auto ad = a.add_data(".data", {7, 7, 7, 7});
  a.add_function("main", at);
  const auto value = a.add_object("value", ad, 0, elf::kBindLocal);
  const auto shared = a.add_undefined("shared");
  a.add_rel(at, {.offset = 0, .type = 4, .symbol = shared});
  a.add_rel(at, {.offset = 4, .type = 4, .symbol = value});
  ElfBuilder b;
  const auto bt = b.add_text(".text", {0, 0, 0, 0});
  const auto bd = b.add_data(".data", {8, 8, 8, 8});
  b.add_function("shared", bt);
  const auto bv = b.add_object("value", bd, 0, elf::kBindLocal);
  // With this relocation b's .data is reached, so b's local value is placed alongside a's.
  if (second_value_placed) b.add_rel(bt, {.offset = 0, .type = 4, .symbol = bv});
  return {a.build().bytes, b.build().bytes};
}

TEST(Link, AcrossObjects) {
  const auto linked = link(two_objects(false), options("main"));
  // a.text 0..8, a.data 8..12, b.text 12..16.
  EXPECT_EQ(linked.symbols, (Symbols{{"main", 0x4c000}, {"shared", 0x4c00c}, {"value", 0x4c008}}));
  // shared is b's .text at 0x4c00c and value is a's .data at 0x4c008, written as 0c c0 04 00 and
  // 08 c0 04 00.
  EXPECT_EQ(Bytes(linked.bytes.begin(), linked.bytes.begin() + 8), (Bytes{0x0c, 0xc0, 4, 0, 0x08, 0xc0, 4, 0}));
  // Local symbols go into the same result map as globals, so two placed locals named value clash.
  EXPECT_EQ(link_error(two_objects(true), options("main")), "link error: duplicate symbol value");
}

TEST(Link, DuplicateGlobalDefinitionsEvenWhenUnreachable) {
  ElfBuilder a;
  a.add_function("main", a.add_text(".text", {0, 0, 0, 0}));
  a.add_function("twice", a.add_text(".other", {0, 0, 0, 0}));
  ElfBuilder b;
  b.add_function("twice", b.add_text(".text", {0, 0, 0, 0}));
  // Neither "twice" lies in a reached section, yet the duplicate global definition is still
  // refused.
  EXPECT_EQ(link_error({a.build().bytes, b.build().bytes}, options("main")), "link error: duplicate symbol twice");
}

TEST(Link, ExternalsReplaceDefinitions) {
  auto objects = two_objects(false);
  LinkOptions o = options("main");
  o.externals = {{"shared", 0x60000}, {"extra", 5}};
  const auto linked = link(objects, o);
  EXPECT_EQ(linked.symbols.at("shared"), 0x60000u);
  EXPECT_EQ(linked.symbols.at("extra"), 5u);
  // The external replaces b's shared both in the map and in the relocation at 0: 00 00 06 00 is
  // 0x60000. extra, which no object mentions, is still listed.
  EXPECT_EQ(Bytes(linked.bytes.begin(), linked.bytes.begin() + 4), (Bytes{0x00, 0x00, 0x06, 0x00}));

  // A relocation against the defined symbol in its own object keeps its section's address.
  ElfBuilder c;
  const auto text = c.add_text(".text", {0, 0, 0, 0, 0, 0, 0, 0});
  const auto main = c.add_function("main", text);
  c.add_rel(text, {.offset = 4, .type = 4, .symbol = main});
  o = options("main");
  o.externals = {{"main", 0x70000}};
  const auto own = link({c.build().bytes}, o);
  EXPECT_EQ(own.entry, 0x70000u);
  // The entry takes the external address 0x70000. The relocation against main from its own object
  // still gets .text's placed address 0x4c000.
  EXPECT_EQ(Bytes(own.bytes.begin() + 4, own.bytes.end()), (Bytes{0x00, 0xc0, 0x04, 0x00}));
}

TEST(Link, RootsMustBeNonLocalDefinitions) {
  // A root must be a non-local definition in some object. helper is local, nothing is not defined,
  // and ext_fn is undefined even when an external gives it an address.
  EXPECT_EQ(link_error({golden::object()}, options("helper")), "link error: missing retained symbol helper");
  EXPECT_EQ(link_error({golden::object()}, options("nothing")), "link error: missing retained symbol nothing");
  LinkOptions o = options("main");
  o.retained_symbols = {"table", "ext_fn"};
  EXPECT_EQ(link_error({golden::object()}, o), "link error: missing retained symbol ext_fn");
  LinkOptions only_external = options("ext_fn");
  only_external.externals = {{"ext_fn", 0x50000}};
  EXPECT_EQ(link_error({golden::object()}, only_external), "link error: missing retained symbol ext_fn");
}

TEST(Link, RelocationTargetErrors) {
  struct Case {
    const char* name;
    ElfSymbol symbol;  // the target (none when the name is empty and section 0: symbol index 0)
    std::int64_t addend;
    const char* message;  // a literal: a std::string here makes g++ 12 at -O3 warn of the table
  };
  // main2 is a local symbol at offset 0 of .text, that is 0x4c000. An addend of -0x4c001 gives -1,
  // and INT64_MAX overflows. .cold is section 2, which is never laid out. Absolute and common
  // targets give the same message.
  const std::vector<Case> cases = {
      {"no symbol", {}, 0, "link error: unsupported relocation target Absolute"},
      {"absolute", {.name = "abs", .binding = elf::kBindGlobal, .section = elf::kIndexAbsolute}, 0,
       "link error: absolute symbol unsupported"},
      {"common", {.name = "com", .type = elf::kSymbolObject, .binding = elf::kBindGlobal, .section = elf::kIndexCommon},
       0, "link error: absolute symbol unsupported"},
      {"negative", {.name = "main2", .type = elf::kSymbolFunction, .section = 1}, -0x4c001,
       "link error: negative relocation value"},
      {"overflow", {.name = "main2", .type = elf::kSymbolFunction, .section = 1},
       std::numeric_limits<std::int64_t>::max(), "link error: relocation value overflow"},
      {"undefined", {.name = "nowhere", .binding = elf::kBindGlobal}, 0, "link error: undefined symbol nowhere"},
      {"discarded", {.name = "cold", .section = 2}, 0, "link error: symbol refers to discarded section"},
  };
  for (const auto& c : cases) {
    // ELF64, so the RELA addend field is 64 bits wide and can hold INT64_MAX.
    ElfBuilder b({.elf64 = true});
    const auto text = b.add_text(".text", {0, 0, 0, 0});
    b.add_section({.name = ".cold", .data = {1, 2, 3, 4}});  // not allocated: never laid out
    b.add_function("main", text);
    std::uint32_t target = 0;
    // An empty name leaves target at symbol index 0, the "no symbol" case.
    if (!c.symbol.name.empty()) target = b.add_symbol(c.symbol);
    b.add_rela(text, {.offset = 0, .type = 4, .symbol = target, .addend = c.addend});
    EXPECT_EQ(link_error({b.build().bytes}, options("main")), c.message) << c.name;
  }
}

TEST(Link, AddendsAndSectionSymbols) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0, 0, 0, 0, 0});
  const auto data = b.add_data(".data", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16);
  b.add_function("main", text);
  const auto section = b.add_symbol({.name = "", .type = elf::kSymbolSection, .section = data});
  b.add_rela(text, {.offset = 0, .type = 4, .symbol = section, .addend = 12});
  b.add_rela(text, {.offset = 4, .type = 4, .symbol = section, .addend = -4});
  // .data is 16-aligned, so it starts at 0x4c010 after .text's 8 bytes. section+12 = 0x4c01c.
  // section-4 = 0x4c00c lies in the padding before .data, which shows a negative addend is
  // accepted while the sum stays non-negative.
  const auto linked = link({b.build().bytes}, options("main"));
  EXPECT_EQ(Bytes(linked.bytes.begin(), linked.bytes.begin() + 8),
            (Bytes{0x1c, 0xc0, 0x04, 0x00, 0x0c, 0xc0, 0x04, 0x00}));
}

TEST(Link, RelocationMayPatchBeyondItsSectionInsideTheImage) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  const auto data = b.add_data(".data", {0, 0, 0, 0});
  const auto main = b.add_function("main", text);
  b.add_rel(text, {.offset = 4, .type = 4, .symbol = main});
  b.add_rel(text, {.offset = 0, .type = 0, .symbol = b.add_object("d", data, 0, elf::kBindLocal)});
  const auto linked = link({b.build().bytes}, options("main"));
  // The REL at offset 4 of the 4-byte .text writes main's address into the first word of .data.
  // The type 0 relocation reached .data and placed it right after .text.
  EXPECT_EQ(linked.bytes, (Bytes{0, 0, 0, 0, 0x00, 0xc0, 0x04, 0x00}));

  ElfBuilder c;
  const auto t = c.add_text(".text", {0, 0, 0, 0});
  c.add_rel(t, {.offset = 2, .type = 4, .symbol = c.add_function("main", t)});
  // Offset 2 needs bytes 2..5, but the only section makes a 4-byte image. The bound is the image's
  // end, not the section's.
  EXPECT_EQ(link_error({c.build().bytes}, options("main")), "link error: relocation outside section");
}

TEST(Link, MissingEntrySymbol) {
  // The entry is defined in a zero-size section: reachable, but never placed.
  ElfBuilder b;
  b.add_function("main", b.add_text(".text", {}));
  EXPECT_EQ(link_error({b.build().bytes}, options("main")), "link error: missing entry symbol main");
}

TEST(Link, EmptyImage) {
  ElfBuilder b;
  b.add_function("main", b.add_text(".text", {}));
  LinkOptions o = options("main");
  o.externals = {{"main", 0x4c000}};
  const auto linked = link({b.build().bytes}, o);
  EXPECT_TRUE(linked.bytes.empty());
  // An external for main supplies the entry, so an image with no bytes links with entry 0x4c000.
  EXPECT_EQ(linked.entry, 0x4c000u);
}

TEST(Link, AddressSpaceLimits) {
  struct Case {
    const char* name;
    std::uint32_t base;
    std::uint64_t bss;
    std::uint64_t alignment;
    std::string message;
  };
  // The only reached section is one bss section placed at base. 0xfffffff0 + 0x10 ends exactly at
  // 2^32 and links, while 0x11 goes one byte past. 0xfffffff0 rounded up to 0x100 is 2^32 itself,
  // so the start already overflows. An alignment of 0 at the odd base 0x4c001 links, so 0 acts as
  // 1. ELF64 lets the alignment field hold 2^63.
  const std::vector<Case> cases = {
      {"end at 2^32", 0xfffffff0, 0x10, 4, "linked"},
      {"end past 2^32", 0xfffffff0, 0x11, 4, "link error: image address overflow"},
      {"start past 2^32 by alignment", 0xfffffff0, 4, 0x100, "link error: image address overflow"},
      {"huge section", 0x4c000, 0xffffffff, 4, "link error: image address overflow"},
      {"not a power of two", 0x4c000, 4, 12, "link error: non-power-of-two section alignment"},
      {"alignment 2^63", 0x4c000, 4, std::uint64_t{1} << 63, "link error: image address overflow"},
      {"alignment 0 means 1", 0x4c001, 4, 0, "linked"},
  };
  for (const auto& c : cases) {
    ElfBuilder b({.elf64 = true});
    const auto bss = b.add_bss(".bss", c.bss, c.alignment);
    b.add_object("main", bss);
    EXPECT_EQ(link_error({b.build().bytes}, options("main", c.base)), c.message) << c.name;
  }
}

TEST(Link, SectionStartingAtTheAddressSpaceEnd) {
  ElfBuilder b;
  b.add_object("main", b.add_bss(".a", 0x10, 4));
  b.add_object("tail", b.add_bss(".b", 4, 4));
  LinkOptions o = options("main", 0xfffffff0);
  o.retained_symbols = {"tail"};
  // .a alone fills up to exactly 2^32 and would link. .b would then start at 2^32, which already
  // overflows before its 4 bytes.
  EXPECT_EQ(link_error({b.build().bytes}, o), "link error: image address overflow");
}

TEST(Link, ReachabilityReportsReaderRefusalsAsObjectErrors) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  b.add_function("main", text);
  b.add_rel(text, {.offset = 0, .type = 4, .symbol = 99});
  const auto bytes = b.build().bytes;
  // Parsing accepts symbol index 99, which does not exist. The refusal comes when reachability
  // follows the relocation, and link reports the same object error.
  const std::vector<elf::Object> objects{elf::Object::parse(bytes)};
  const std::vector<std::string> roots{"main"};
  const ElfError e = error_of<ElfError>([&] { reachable_sections(objects, roots); });
  EXPECT_EQ(e.kind(), ElfError::Kind::Object);
  EXPECT_EQ(e.message(), "object error: Invalid ELF symbol index 99");
  EXPECT_EQ(link_error({bytes}, options("main")), "object error: Invalid ELF symbol index 99");
}

TEST(Link, AlignHelpers) {
  // align rounds a value up to a multiple of the alignment, for example 5 to 8. It throws for 0
  // and for 6, although a section alignment of 0 links in AddressSpaceLimits. It also throws when
  // rounding SIZE_MAX up would wrap.
  EXPECT_EQ(align(0, 1), 0u);
  EXPECT_EQ(align(5, 4), 8u);
  EXPECT_EQ(align(8, 8), 8u);
  EXPECT_THROW(align(1, 0), ElfError);
  EXPECT_THROW(align(1, 6), ElfError);
  EXPECT_THROW(align(std::numeric_limits<std::size_t>::max(), 2), ElfError);
  // align_image_offset rounds the absolute address base+offset up and returns the result relative
  // to base. 0x4c010 + 0 rounds to 0x4c100, giving 0xf0. 0x4c000 + 6 rounds to 0x4c008, giving 8.
  EXPECT_EQ(align_image_offset(0x4c010, 0, 0x100), 0xf0u);
  EXPECT_EQ(align_image_offset(0x4c000, 6, 4), 8u);
  const ElfError e = error_of<ElfError>([&] { align_image_offset(0x4c000, std::numeric_limits<std::size_t>::max(), 1); });
  EXPECT_EQ(e.message(), "link error: image address overflow");
}

TEST(Link, CompressedAllocatedSectionIsRefused) {
  ElfBuilder b;
  const auto text = b.add_section({.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecute | elf::kFlagCompressed,
                                   .data = {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}});
  b.add_function("main", text);
  // An allocated section flagged compressed is refused as an object error, whatever its bytes
  // hold.
  EXPECT_EQ(link_error({b.build().bytes}, options("main")), "object error: Compressed ELF section 1 is not supported");
}

TEST(Link, ElfErrorsCarryTheReaderCause) {
  // Four bytes are too few for the ELF magic. message() adds "object error: ", debug() shows the
  // kind around the reader's text, and cause() keeps the reader's own error.
  const ElfError e = error_of<ElfError>([&] { link({Bytes{1, 2, 3, 4}}, options("main")); });
  EXPECT_EQ(e.kind(), ElfError::Kind::Object);
  EXPECT_EQ(e.message(), "object error: Unknown file magic");
  EXPECT_EQ(e.debug(), "Object(\"Unknown file magic\")");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "Unknown file magic");
}

}  // namespace
