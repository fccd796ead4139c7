// tarvex-fixture ipuimg IMAGE MANIFEST   a 16-tile IPUIMG image and a host manifest of two calls
// tarvex-fixture elf-directory DIRECTORY  t_0.elf .. t_1471.elf sharing their code segment

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/elf_directory.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

namespace {

using namespace testing_support;

void write_ipuimg(const std::filesystem::path& image, const std::filesystem::path& manifest) {
  IpuimgLayout layout{.template_image = tile_like_bytes(4096, 1)};
  layout.linked_base_address = 0x4c010;
  layout.entry_point = 0x4c010;
  layout.tiles.resize(16);
  // Tiles 8 to 15 carry their tile number at 0x100; 12 to 15 reuse the list of 8.
  for (std::uint32_t t = 8; t < 12; ++t) layout.tiles[t].patches = {{.offset = 0x100, .data = {std::uint8_t(t), 0, 0, 0}}};
  for (std::uint32_t t = 12; t < 16; ++t) layout.tiles[t].same_list_as = 8;
  BuiltIpuimg built = build_ipuimg(layout);
  write_file(image, std::string(built.bytes.begin(), built.bytes.end()));
  write_file(manifest,
             "IPU-HOST-EXCHANGE 1\n"
             "startup-mark 1\n"
             "page 0 4096\n"
             "page 1 65536\n"
             "attach 0\n"
             "attach 1\n"
             "command 0 0\n"
             "call forward 1 2\n"
             "input forward 1 0 0 1024\n"
             "output forward 1 1024 0 256\n"
             "call reset 2 1\n");
}

void write_elf_tiles(const std::filesystem::path& directory) {
  const std::vector<std::uint8_t> code = tile_like_bytes(2048, 2);
  write_elf_directory(directory, [&](std::uint32_t tile) {
    ElfTileFile file;
    file.segments = {
        {.virtual_address = 0x4c000, .bytes = std::vector<std::uint8_t>(16, 0x90)},  // the loader's, dropped
        {.virtual_address = 0x4c010, .bytes = code},
        {.virtual_address = 0x50000, .bytes = random_bytes(256, tile % 4)},
        {.virtual_address = 0x60000, .bytes = {}, .memory_size = 0x1000},  // memory only, dropped
    };
    return file;
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "ipuimg") {
      write_ipuimg(args[1], args[2]);
      return 0;
    }
    if (args.size() == 2 && args[0] == "elf-directory") {
      write_elf_tiles(args[1]);
      return 0;
    }
    std::fputs("usage: tarvex-fixture ipuimg IMAGE MANIFEST | elf-directory DIRECTORY\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex-fixture: %s\n", e.what());
    return 1;
  }
}
