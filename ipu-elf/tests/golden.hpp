#pragma once

// The small kernel object that most tests of this library start from.

#include <cstdint>
#include <vector>

#include "testing/elf_builder.hpp"

namespace golden {

namespace elf = ipu::platform::elf;
using testing_support::ElfBuilder;

struct Indexes {
  std::uint32_t text, data, bss, unused;
  std::uint32_t main, helper, label, table, buffer, unused_fn, ext_fn, file;
};

// .text (16 bytes, align 4): global function main at 0, local function helper at 8, a local
//   "$x" label at 4; bytes 12..15 are 0xff so a masked relocation shows which bits it keeps.
// .data (8 bytes, align 8): global object table.    .bss (16 bytes, align 16): global buffer.
// .unused (4 bytes): global function unused, reached by nothing.
// An undefined ext_fn and a file symbol.
// Relocations of .text: RELA at 0, type 4, table + 4; REL at 12, type 7, ext_fn.
inline ElfBuilder builder(Indexes* out = nullptr, bool with_bss = true, testing_support::ElfOptions options = {}) {
  ElfBuilder b(options);
  Indexes i{};
  i.text = b.add_text(".text", {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0xff, 0xff,
                                0xff, 0xff});
  i.data = b.add_data(".data", {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  if (with_bss) i.bss = b.add_bss(".bss", 16, 16);
  i.unused = b.add_text(".unused", {0xee, 0xee, 0xee, 0xee});
  i.file = b.add_symbol({.name = "kernel.c", .type = elf::kSymbolFile, .section = elf::kIndexAbsolute});
  i.helper = b.add_function("helper", i.text, 8, elf::kBindLocal);
  i.label = b.add_symbol({.name = "$x", .value = 4, .section = i.text});
  i.main = b.add_function("main", i.text, 0);
  i.table = b.add_object("table", i.data, 0);
  if (with_bss) i.buffer = b.add_object("buffer", i.bss, 0);
  i.unused_fn = b.add_function("unused", i.unused, 0);
  i.ext_fn = b.add_undefined("ext_fn");
  b.add_rela(i.text, {.offset = 0, .type = 4, .symbol = i.table, .addend = 4});
  b.add_rel(i.text, {.offset = 12, .type = 7, .symbol = i.ext_fn});
  if (out) *out = i;
  return b;
}

inline std::vector<std::uint8_t> object() { return builder().build().bytes; }

}  // namespace golden
