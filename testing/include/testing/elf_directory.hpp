#pragma once

// Writes ELF directories for tests: one "t_{}.elf" executable per physical tile of the C600,
// each built with the ELF builder from what a callback says the tile holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "testing/elf_builder.hpp"

namespace testing_support {

inline constexpr std::uint32_t kC600Tiles = 1472;

struct ElfTileFile {
  ElfOptions options{.type = 2, .entry = 0x4c010};
  std::vector<ElfSegment> segments{};
};

std::vector<std::uint8_t> build_elf_tile(const ElfTileFile& file);

// Writes t_0.elf .. t_{count - 1}.elf into `directory` (created when missing).
void write_elf_directory(const std::filesystem::path& directory,
                         const std::function<ElfTileFile(std::uint32_t tile)>& tile,
                         std::uint32_t count = kC600Tiles);

// The path of one tile's file.
std::filesystem::path elf_tile_path(const std::filesystem::path& directory, std::uint32_t tile);

}  // namespace testing_support
