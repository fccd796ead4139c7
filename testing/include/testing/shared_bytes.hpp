#pragma once

// Files whose headers name the same bytes over and over: each header costs the file a few bytes,
// while the work it names is the whole shared piece. Readers must charge that work against what
// the file holds. Tests, the fuzz harnesses' regressions and tarvex-fixture share them.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "testing/elf_builder.hpp"

namespace testing_support {

// Adds `copies` copies of section header `section` after the others: the section header table
// moves to the end of the file (the count goes to section 0 when it needs 16 bits or more).
void add_section_header_copies(BuiltElf& built, std::uint32_t section, std::uint32_t copies);

// Adds `copies` copies of program header `segment` after the others, the table moved to the end
// of the file.
void add_program_header_copies(BuiltElf& built, std::uint32_t segment, std::uint32_t copies);

// A kernel object whose `headers` REL section headers all name one table of `entries`
// relocations of .text (type 4 against main). 13,000 over 65,536 make 1.04 MB.
std::vector<std::uint8_t> shared_relocation_object(std::uint32_t headers, std::uint32_t entries);

// A kernel object with main in .text and `sections` data sections over the same `bytes` file
// bytes, each reached from .text by a relocation against its own symbol.
std::vector<std::uint8_t> shared_data_object(std::uint32_t sections, std::size_t bytes);

// An ELF32 executable with `segments` load segments of `size` bytes at `address`, segment i
// starting 16 * i bytes into one run of file bytes: every segment's content differs, while
// together they hold far more than the file. 8,192 of 384 KiB at 0x4c010 make 786 KB.
std::vector<std::uint8_t> overlapping_segments_elf(std::uint32_t segments, std::size_t size,
                                                   std::uint64_t address = 0x4c010);

// A kernel object of `symbols` global functions in .text named by suffixes, 16 bytes apart, of
// one name of `name_bytes` bytes; suffixes of different starts differ within their first bytes.
std::vector<std::uint8_t> suffix_named_definitions(std::uint32_t symbols, std::size_t name_bytes);

// A kernel object of a function and `symbols` - 1 undefined symbols all named by the function's
// one name of `name_bytes` bytes: its symbols list symbols x name_bytes bytes of names.
std::vector<std::uint8_t> shared_name_symbols(std::uint32_t symbols, std::size_t name_bytes);

// A configuration image of the given (offset, value) register writes.
std::vector<std::uint8_t> configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes);

// A configuration image of `writes` register writes, each setting a scratch register to its own
// number: a device call for every 8 bytes of the file.
std::vector<std::uint8_t> scratch_configuration(std::uint32_t writes);

// A configuration image whose count claims 0xffffffff register writes while it holds `writes`.
std::vector<std::uint8_t> overclaiming_configuration(std::uint32_t writes);

}  // namespace testing_support
