/*
 * Builds with ElfBuilder the small ELF files the ELF harnesses start from: a relocatable kernel
 * object in several encodings, a provider object and executables. hostile_objects adds the inputs
 * that once slowed a harness. Each builder returns only the built bytes, and objects and
 * hostile_objects collect them for the harnesses' seed writers.
 */
#pragma once

// Seed objects for the ELF harnesses.

#include <cstdint>
#include <string>
#include <vector>

#include "seeds.hpp"
#include "testing/elf_builder.hpp"
#include "testing/shared_bytes.hpp"

namespace fuzz_seeds {

namespace elf = ipu::platform::elf;
using testing_support::ElfBuilder;
using testing_support::ElfOptions;

// kernel mixes local, weak and global symbols, a file symbol, an untyped $x marker and an
// undefined name. It also has relocations with and without addends, in two sections.
inline Bytes kernel(ElfOptions options = {}, bool extended = false) {
  ElfBuilder b(options);
  const auto text = b.add_text(".text", {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                                         0xff, 0xff, 0xff, 0xff});
  const auto data = b.add_data(".data", {1, 2, 3, 4, 5, 6, 7, 8}, 8);
  const auto bss = b.add_bss(".bss", 16, 16);
  const auto ro = b.add_rodata(".rodata.str1.1", {'h', 'i', 0});
  b.add_symbol({.name = "kernel.c", .type = elf::kSymbolFile, .section = elf::kIndexAbsolute});
  b.add_function("helper", text, 8, elf::kBindLocal);
  b.add_symbol({.name = "$x", .value = 4, .section = text});
  b.add_function("main", text, 0);
  const auto table = b.add_object("table", data, 0);
  b.add_object("buffer", bss, 0, elf::kBindWeak);
  const auto str = b.add_object("str", ro, 0, elf::kBindLocal);
  // This symbol is added only with extended: a global object placed in .data through
  // extended_section rather than section.
  if (extended) b.add_symbol({.name = "far", .type = elf::kSymbolObject, .binding = elf::kBindGlobal,
                              .extended_section = data});
  const auto ext = b.add_undefined("ext_fn");
  b.add_rela(text, {.offset = 0, .type = 4, .symbol = table, .addend = 4});
  b.add_rela(text, {.offset = 4, .type = 2, .symbol = str});
  b.add_rel(text, {.offset = 12, .type = 7, .symbol = ext});
  // This entry refers to symbol 0, the null entry of an ELF symbol table.
  b.add_rel(data, {.offset = 0, .type = 1, .symbol = 0});
  return b.build().bytes;
}

inline Bytes provider() {
  ElfBuilder b;
  const auto text = b.add_text(".text.ext", {0x20, 0x21, 0x22, 0x23});
  // Defines ext_fn, which kernel leaves undefined, so that linking the two together can resolve
  // it.
  b.add_function("ext_fn", text);
  return b.build().bytes;
}

inline Bytes executable(bool elf64) {
  ElfBuilder e({.elf64 = elf64, .type = 2, .entry = 0x4c010});
  e.add_load(0x4c010, {1, 2, 3, 4, 5, 6, 7, 8});
  e.add_load(0x60000, {}, 0x100);
  e.add_text(".text", {1, 2, 3, 4});
  return e.build().bytes;
}

// Every seed object on its own.
inline std::vector<Bytes> objects() {
  // Seven inputs: kernel in its default, 64-bit and big-endian forms and with the extended symbol,
  // the provider, and the executable in 32 and 64 bits.
  return {kernel(),
          kernel({.elf64 = true}),
          kernel({.big_endian = true}),
          kernel({}, true),
          provider(),
          executable(false),
          executable(true)};
}

// Objects that once took a harness's time: symbol names on overlapping suffixes of one long
// name, which print far more than the file holds; headers that name the same relocation table,
// data or segment bytes many times over.
inline std::vector<Bytes> hostile_objects() {
  return {testing_support::overlapping_suffix_object(),
          testing_support::suffix_named_definitions(2048, 0x10000),
          testing_support::shared_relocation_object(1600, 8192),
          testing_support::shared_data_object(256, 0x10000),
          testing_support::overlapping_segments_elf(512, 0x10000)};
}

}  // namespace fuzz_seeds
