#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu-package/application.hpp"
#include "tarvex/command.hpp"

namespace tarvex {

// The segments of an ELF directory start here: below it lies the secondary loader.
inline constexpr std::uint64_t kElfDirectoryLowestAddress = 0x4c010;

// One tile's file, read whole and parsed: its tile record, and the file bytes of each segment it
// keeps (those with file bytes at or above 0x4c010), viewing `bytes`, with their sizes. Until the
// tile is added, segment k names blob k, its own bytes, so that the package rules can judge the
// tile before any blob is made. Moving it keeps the views valid.
struct ParsedTileFile {
  std::vector<std::uint8_t> bytes;
  ipu::package::TileImage image;
  std::vector<std::span<const std::uint8_t>> segments;
  std::vector<std::uint64_t> sizes;
};

// An ELF directory as it is read. Each file is dropped once its kept segments are copied out into
// the blobs of `app`, byte-identical contents sharing one blob, so that what stays is the
// package's content, not its files.
//
// Each tile is held to the package rules' segment checks before its segments are copied, so that
// a tile copied holds at most its tile memory. From the first tile they refuse no package can come
// of the directory: of the files after it only the sizes are counted, while each is still read and
// checked.
struct ElfDirectory {
  ipu::package::Application app;  // the tiles read before the first refused one, and their blobs
  ipu::package::BlobIndex blobs;
  ipu::package::SegmentRules rules;
  std::uint64_t segment_bytes = 0;  // every kept segment's size, repeats included
  std::uint64_t content_tiles = 0;  // the tiles that keep a segment
  std::optional<ipu::package::PackageError> refused;  // the rule that the first refused tile breaks
};

// Reads "t_{n}.elf" for n from 0 to tile_count - 1, in order. Throws the OS error of a file that
// cannot be read, the ELF reader's error, or an Error for a kept segment whose values do not fit
// 32 bits.
ElfDirectory read_elf_directory(const Path& directory, std::uint32_t tile_count);

// The application of a read ELF directory. The kept segments' sizes are held against the package
// reader's blob bound, then a refused tile's rule is thrown (each a PackageError); the rules that
// concern the whole application are left to Application::write.
ipu::package::Application elf_directory_application(ElfDirectory read, std::uint32_t external_syncs);

// Both steps, for a directory of `tile_count` files.
ipu::package::Application elf_directory_application(const Path& directory, std::uint32_t tile_count,
                                                    std::uint32_t external_syncs);

}  // namespace tarvex
