#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu-package/application.hpp"
#include "tarvex/command.hpp"

namespace tarvex {

// The segments of an ELF directory start here: below it lies the secondary loader.
inline constexpr std::uint64_t kElfDirectoryLowestAddress = 0x4c010;

// The files of an ELF directory, each read whole and parsed, with the loadable segments every
// tile keeps: those with file bytes starting at or above 0x4c010. Tile and segment records are
// complete but for their blob index; `segment_bytes` holds each kept segment's file bytes, in
// tile and program header order, viewing `files`.
struct ElfDirectory {
  std::vector<std::vector<std::uint8_t>> files;
  std::vector<ipu::package::TileImage> tiles;
  std::vector<std::span<const std::uint8_t>> segment_bytes;
};

// Reads "t_{n}.elf" for n from 0 to tile_count - 1, in order. Throws the OS error of a file that
// cannot be read, the ELF reader's error, or an Error for a kept segment whose values do not fit
// 32 bits.
ElfDirectory read_elf_directory(const Path& directory, std::uint32_t tile_count);

// Builds the application of a read ELF directory: byte-identical segments share one blob. The
// kept segments' sizes are held against the package reader's blob bound (a PackageError) before
// any is hashed or copied; the package rules are not applied.
ipu::package::Application elf_directory_application(ElfDirectory read, std::uint32_t external_syncs);

// Both steps, for a directory of `tile_count` files.
ipu::package::Application elf_directory_application(const Path& directory, std::uint32_t tile_count,
                                                    std::uint32_t external_syncs);

}  // namespace tarvex
