/*
 * Turns per-tile ELF descriptions into ELF images without section headers and writes each image to
 * its own file in a directory. write_elf_directory asks the callback for tiles 0 to count-1 in
 * order and builds each image with build_elf_tile. elf_tile_path names each file, so tile n is
 * always found at t_n.elf.
 */
#include "testing/elf_directory.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace testing_support {

std::vector<std::uint8_t> build_elf_tile(const ElfTileFile& file) {
  ElfOptions options = file.options;
  // Section headers are always dropped, whatever the caller's options ask for, so only the
  // segments reach the image.
  options.no_sections = true;
  ElfBuilder builder(options);
  for (const ElfSegment& segment : file.segments) builder.add_segment(segment);
  return builder.build().bytes;
}

std::filesystem::path elf_tile_path(const std::filesystem::path& directory, std::uint32_t tile) {
  return directory / ("t_" + std::to_string(tile) + ".elf");
}

void write_elf_directory(const std::filesystem::path& directory,
                         const std::function<ElfTileFile(std::uint32_t tile)>& tile, std::uint32_t count) {
  std::filesystem::create_directories(directory);
  for (std::uint32_t n = 0; n < count; ++n) {
    std::vector<std::uint8_t> bytes = build_elf_tile(tile(n));
    std::ofstream out(elf_tile_path(directory, n), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream check after the write catches a failed open as well as a short write; files for
    // earlier tiles stay on disk when it throws.
    if (!out) throw std::runtime_error("cannot write " + elf_tile_path(directory, n).string());
  }
}

}  // namespace testing_support
