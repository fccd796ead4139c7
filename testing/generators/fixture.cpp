// tarvex-fixture ipuimg IMAGE MANIFEST   a 16-tile IPUIMG image and a host manifest of two calls
// tarvex-fixture elf-directory DIRECTORY  t_0.elf .. t_1471.elf sharing their code, of many sizes,
//                                         some with their data apart from their code
// tarvex-fixture device-run DIRECTORY     boot.elf, config.bin, host.tvx (64 tiles with a host
//                                         call "echo" of 16 bytes), large.tvx (the same with a
//                                         call "large" of 1 MiB output) and output.tvx (64 tiles with
//                                         the output bindings "completion" and "result") for runs
//                                         on the simulated device
// tarvex-fixture hostile DIRECTORY        the device-run files and packages that must be refused
//                                         cheaply: bomb.tvx (7,000 empty tiles, 4 GiB of zeros),
//                                         tiles.tvx, inputs.tvx, entries.tvx (8.3 million empty
//                                         records), page.tvx (a host page of 4 GiB + 1) and
//                                         input.tvx (call "big" of 2^62 input bytes),
//                                         arena.tvx (five host pages of 0xffffffff bytes),
//                                         slices.tvx (16,384 input slices over one 1 MiB page),
//                                         padded.tvx (empty tiles paid for by padding),
//                                         distinct.ipuimg (5,000 distinct images in 779 KB),
//                                         nested.ipuimg and nested4.ipuimg (patch lists nested
//                                         over one run, 350 KB and 1.4 MB), and calls.manifest
//                                         (20,000 calls of distinct names: accepted, in memory
//                                         that follows its size), full368.tvx and full1472.tvx
//                                         (368 or 1,472 tiles of 640 KB each, 83 or 330 KB
//                                         stored), overlapping338/ and overlapping1352/ (ELF
//                                         directories whose t_1471.elf has 338 or 1,352
//                                         overlapping load segments over 150,000 or 600,000
//                                         bytes after tiles of one byte); and files whose headers
//                                         share bytes: relocations.o (13,000 relocation headers
//                                         over one table of 65,536), data.o, names.o,
//                                         same-names.o (32,768 symbols on one name), segments/
//                                         (an ELF directory whose t_0.elf has 8,192 overlapping
//                                         load segments), bootloader.elf and configuration.bin
// tarvex-fixture kernel-sdk DIRECTORY     a stand-in SDK (bin/ipu-cc and bin/ipu-objdump of
//                                         testing/tools) that builds the kernel object of vadd:
//                                         vadd in .text refers to scale in .data and to the
//                                         undefined host_buffer

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/files.hpp"
#include "testing/elf_builder.hpp"
#include "testing/elf_directory.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"
#include "testing/quiet_logs.hpp"
#include "testing/shared_bytes.hpp"
#include "testing/stand_in_sdk.hpp"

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

// Tiles of many sizes: the code from 0x4c010 is 2 to 41 KiB long, its length changing from tile
// to tile and from batch to batch, so that a batch ends short of the one before it. After the
// first batch, every third tile keeps its data apart from its code, with a gap of under one frame
// where an earlier batch left frame bytes in the transport.
void write_elf_tiles(const std::filesystem::path& directory) {
  const std::vector<std::uint8_t> code = tile_like_bytes(2048 + 992 * 40 + 4 * 37, 2);
  write_elf_directory(directory, [&](std::uint32_t tile) {
    const std::uint32_t batch = tile / 64;
    const std::size_t code_bytes = 2048 + 992 * ((tile * 7 + batch * 3) % 40) + (tile % 5) * 37;
    const std::uint32_t gap = batch > 0 && tile % 3 == 0 ? 100 + (tile % 10) * 80 : 0;
    const std::uint32_t data_address = (0x4c010 + static_cast<std::uint32_t>(code_bytes) + gap + 3) & ~3u;
    ElfTileFile file;
    file.segments = {
        {.virtual_address = 0x4c000, .bytes = std::vector<std::uint8_t>(16, 0x90)},  // the loader's, dropped
        {.virtual_address = 0x4c010, .bytes = {code.begin(), code.begin() + static_cast<std::ptrdiff_t>(code_bytes)}},
        {.virtual_address = data_address, .bytes = random_bytes(256, tile % 4)},
        {.virtual_address = 0x60000, .bytes = {}, .memory_size = 0x1000},  // memory only, dropped
    };
    return file;
  });
}

// What a device run reads besides its package: a secondary bootloader of 0x400 bytes at 0x4c000
// and a configuration image with one register write.
void write_device_run(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  ElfBuilder boot({.type = 2, .entry = 0x4c000});
  boot.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x5b));
  ipu::platform::write_file(directory / "boot.elf", boot.build().bytes);
  write_file(directory / "config.bin", std::string("IPUCFG1\0\1\0\0\0\x44\x30\0\0\0\x08\0\0", 20));

  // The call "echo" hands 16 bytes to the device on page 0 and takes 16 back from page 1.
  ipu::package::Application app = loadable_application(std::vector<std::size_t>(64, 4096), 7);
  app.host_exchange = {.startup_mark = 1,
                       .command_page = 0,
                       .command_offset = 0x800,
                       .pages = {{.index = 0, .size = 4096}, {.index = 1, .size = 4096}},
                       .attach_order = {0, 1},
                       .calls = {{.name = "echo",
                                  .command = 1,
                                  .phases = 1,
                                  .inputs = {{.page = 0, .page_offset = 0, .file_offset = 0, .size = 16}},
                                  .outputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16}}}}};
  app.write(ipu::package::File::create(directory / "host.tvx"));

  // The same with page 1 of 1 MiB and a call "large" that returns all of it: more than any pipe
  // holds.
  app.host_exchange.pages[1].size = std::uint64_t{1} << 20;
  app.host_exchange.calls.push_back(
      {.name = "large",
       .command = 2,
       .phases = 1,
       .inputs = {},
       .outputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = std::uint64_t{1} << 20}}});
  app.write(ipu::package::File::create(directory / "large.tvx"));

  // For run-diagnostic and run-output: the application stops context 0 of tile 5 with 1 in its
  // completion word at 0x60000; "result" is a word on tile 5 and one on tile 60. Nine external
  // syncs: run-output's start credit, two in bulk and its six output phases.
  ipu::package::Application outputs = loadable_application(std::vector<std::size_t>(64, 256), 9);
  outputs.entry_points[0].external_syncs = 9;
  outputs.outputs = {
      {.name = "completion", .dtype = "u32", .shape = {1}, .slices = {{.tile = 5, .tile_address = 0x60000, .size = 4}}},
      {.name = "result",
       .dtype = "u32",
       .shape = {2},
       .slices = {{.tile = 5, .tile_address = 0x60100, .size = 4},
                  {.tile = 60, .tile_address = 0x60104, .file_offset = 4, .size = 4}}}};
  outputs.write(ipu::package::File::create(directory / "output.tvx"));
}

void write_shared_bytes(const std::filesystem::path& directory) {
  ipu::platform::write_file(directory / "relocations.o", shared_relocation_object(13000, 65536));
  ipu::platform::write_file(directory / "data.o", shared_data_object(4096, 0x40000));
  ipu::platform::write_file(directory / "names.o", suffix_named_definitions(32768, 0x80000));
  ipu::platform::write_file(directory / "same-names.o", shared_name_symbols(32768, 0x80000));
  write_elf_directory(directory / "segments", [](std::uint32_t tile) {
    return ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {std::uint8_t(tile)}}}};
  });
  ipu::platform::write_file(elf_tile_path(directory / "segments", 0), overlapping_segments_elf(8192, 0x60000));
  ipu::platform::write_file(directory / "bootloader.elf", overlapping_segments_elf(8192, 0x60000, 0x4c000));
  ipu::platform::write_file(directory / "configuration.bin", overclaiming_configuration(131072));
}

void write_hostile(const std::filesystem::path& directory) {
  write_device_run(directory);
  ipu::platform::write_file(directory / "bomb.tvx", empty_tiles_zeros_bomb(7000));
  ipu::platform::write_file(directory / "tiles.tvx", zero_size_records("tiles", 8'300'000));
  ipu::platform::write_file(directory / "inputs.tvx", zero_size_records("inputs", 8'300'000));
  ipu::platform::write_file(directory / "entries.tvx", zero_size_records("entryPoints", 8'300'000));
  host_exchange_application(0x100000001).write(ipu::package::File::create(directory / "page.tvx"));
  host_exchange_application(4096, std::uint64_t{1} << 62).write(ipu::package::File::create(directory / "input.tvx"));
  write_shared_bytes(directory);
  host_arena_application(5).write(ipu::package::File::create(directory / "arena.tvx"));
  overlapping_slices_application(16384, 1 << 20).write(ipu::package::File::create(directory / "slices.tvx"));
  ipu::platform::write_file(directory / "padded.tvx", padded_empty_tiles(1 << 18));
  ipu::platform::write_file(directory / "distinct.ipuimg", ipuimg_distinct_lists(5000));
  ipu::platform::write_file(directory / "nested.ipuimg", ipuimg_nested_lists(12'500));
  ipu::platform::write_file(directory / "nested4.ipuimg", ipuimg_nested_lists(50'000));
  write_file(directory / "calls.manifest", many_calls_manifest(20'000));
  for (const std::uint32_t scale : {1u, 4u}) {
    ipu::platform::write_file(directory / ("full" + std::to_string(368 * scale) + ".tvx"),
                              full_tiles_package(368 * scale));
    const std::filesystem::path elf = directory / ("overlapping" + std::to_string(338 * scale));
    write_elf_directory(elf, [](std::uint32_t tile) {
      return ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {std::uint8_t(tile)}}}};
    });
    ipu::platform::write_file(elf_tile_path(elf, kC600Tiles - 1),
                              overlapping_segments_elf(338 * scale, 150'000 * scale - 16 * 338 * scale));
  }
}

// Two words of vadd are patched by a link: the address of scale at 4, that of host_buffer at 8.
std::vector<std::uint8_t> vadd_object() {
  ElfBuilder b;
  const auto text = b.add_text(".text", std::vector<std::uint8_t>(16, 0));
  const auto data = b.add_data(".data", {2, 0, 0, 0}, 4);
  b.add_function("vadd", text);
  const auto scale = b.add_object("scale", data);
  const auto host_buffer = b.add_undefined("host_buffer");
  b.add_rela(text, {.offset = 4, .type = 4, .symbol = scale});
  b.add_rela(text, {.offset = 8, .type = 4, .symbol = host_buffer});
  return b.build().bytes;
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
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
    if (args.size() == 2 && args[0] == "device-run") {
      write_device_run(args[1]);
      return 0;
    }
    if (args.size() == 2 && args[0] == "hostile") {
      write_hostile(args[1]);
      return 0;
    }
    if (args.size() == 2 && args[0] == "kernel-sdk") {
      write_stand_in_sdk(args[1], vadd_object());
      return 0;
    }
    std::fputs(
        "usage: tarvex-fixture ipuimg IMAGE MANIFEST | elf-directory DIRECTORY | device-run DIRECTORY | "
        "hostile DIRECTORY | kernel-sdk DIRECTORY\n",
        stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex-fixture: %s\n", e.what());
    return 1;
  }
}
