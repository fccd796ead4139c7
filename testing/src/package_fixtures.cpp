/*
 * Builds in-memory ipu::package::Application fixtures and the package bytes they serialise to.
 * Deterministic content comes from a splitmix64 stream. random_bytes gives incompressible noise,
 * while tile_like_bytes mixes zero runs, words from a small fixed set and noise. The application
 * builders put that content into blobs and tile segments. package_bytes writes any application
 * through its own writer into an anonymous memory file and reads the result back.
 */
#include "testing/package_fixtures.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "ipu-package/file.hpp"
#include "ipu-platform/files.hpp"

namespace testing_support {

using namespace ipu::package;

namespace {

// splitmix64: small, fast and good enough for test content.
std::uint64_t next_random(std::uint64_t& state) {
  // The same seed always yields the same sequence; state advances by a fixed odd increment on each
  // call.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<std::uint8_t> package_bytes(const Application& app) {
  // memfd_create gives an anonymous in-memory file, so no path is created on disk.
  File file(memfd_create("package", MFD_CLOEXEC));
  if (!file.is_open()) throw std::runtime_error("memfd_create failed");
  // A second descriptor keeps the file after the writer has closed its own.
  const File copy(dup(file.fd()));
  // The writer takes ownership of file. copy shares its file offset, so the offset must be rewound
  // to 0 before reading.
  app.write(std::move(file));
  if (lseek(copy.fd(), 0, SEEK_SET) != 0) throw std::runtime_error("lseek failed");
  std::vector<std::uint8_t> bytes;
  ipu::platform::read_to_end(copy, bytes);
  return bytes;
}

std::vector<std::uint8_t> random_bytes(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(count);
  std::uint64_t state = seed;
  // Each draw fills eight bytes little-endian, and the last draw is cut short when count is not a
  // multiple of 8; count 10 uses two draws and keeps 2 bytes of the second.
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint64_t value = next_random(state);
    for (std::size_t k = 0; k < 8 && i + k < count; ++k) bytes[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  return bytes;
}

std::vector<std::uint8_t> tile_like_bytes(std::size_t count, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count);
  std::uint64_t state = seed;
  static constexpr std::uint32_t kWords[] = {0x41800003, 0x43a00000, 0x00000000, 0x20000001,
                                             0x1c80f000, 0x0a400420, 0x0d801000, 0x3c000000};
  while (bytes.size() < count) {
    std::uint64_t pick = next_random(state);
    // Runs are 16 to 127 bytes long. pick % 4 chooses the kind, giving zeros a quarter of the
    // runs, words half and noise a quarter.
    std::size_t run = 16 + (pick >> 8) % 112;
    switch (pick % 4) {
      case 0:  // zero fill
        bytes.insert(bytes.end(), run, 0);
        break;
      case 1:
      case 2:  // instruction-like words from a small vocabulary
        // Word runs are filled in whole words, so they can exceed run by up to 3 bytes.
        for (std::size_t i = 0; i < run; i += 4) {
          // OR-ing a value from 0 to 3 into the low bits varies the words slightly while keeping
          // them close to the eight-word set.
          std::uint32_t word = kWords[next_random(state) % 8] | static_cast<std::uint32_t>(next_random(state) % 4);
          for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
        }
        break;
      default: {  // constants: incompressible
        auto noise = random_bytes(run, next_random(state));
        bytes.insert(bytes.end(), noise.begin(), noise.end());
      }
    }
  }
  // This trims the last run, which can overshoot count.
  bytes.resize(count);
  return bytes;
}

Application single_tile_application(std::vector<std::uint8_t> bytes, std::uint32_t physical_tile) {
  Application app;
  // The size is read before bytes is moved into the blob.
  auto size = static_cast<std::uint32_t>(bytes.size());
  std::size_t blob = app.add_blob(std::move(bytes));
  app.tiles.push_back(TileImage{.physical_tile = physical_tile,
                                .entry_point = kTileMemoryBase,
                                .segments = {Segment{.address = kTileMemoryBase,
                                                     .memory_size = size,
                                                     .blob = blob,
                                                     .file_size = size,
                                                     .flags = 7}}});
  return app;
}

Application loadable_application(const std::vector<std::size_t>& sizes, std::uint64_t seed) {
  constexpr std::uint32_t kLoaderStart = 0x4c010;
  Application app;
  ipu::package::BlobIndex blobs;
  app.tiles.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto size = static_cast<std::uint32_t>(sizes[i]);
    // seed + i gives each tile different content; seed 14 gives seeds 14, 15 and so on for tiles
    // 0, 1 and so on.
    const std::size_t blob = blobs.add(app, tile_like_bytes(size, seed + i));
    app.tiles.push_back(TileImage{.physical_tile = static_cast<std::uint32_t>(i),
                                  .entry_point = kLoaderStart,
                                  .segments = {Segment{.address = kLoaderStart,
                                                       .memory_size = size,
                                                       .blob = blob,
                                                       .file_size = size,
                                                       .flags = 7}}});
  }
  app.entry_points.push_back({.name = "main", .command = 0, .external_syncs = 0});
  return app;
}

Application small_application() {
  Application app;
  app.compiler_version = "0.1.0-test";
  std::size_t zeros = app.add_blob(std::vector<std::uint8_t>(4096, 0));
  std::size_t noise = app.add_blob(random_bytes(300, 1));
  std::size_t empty = app.add_blob({});

  // Tile 5 covers several segment shapes: a file size smaller than the memory size, a nonzero
  // offset into the noise blob, and an empty segment. Tile 1000 reads the second half of the zeros
  // blob.
  app.tiles.push_back(TileImage{
      .physical_tile = 5,
      .entry_point = 0x4c010,
      .command_address = 0x4d000,
      .diagnostic_address = 0x4d004,
      .segments = {
          Segment{.address = 0x4c010, .memory_size = 0x1000, .blob = zeros, .file_size = 0x800, .flags = 7},
          Segment{.address = 0x4e000, .memory_size = 0x200, .blob = noise, .blob_offset = 44, .file_size = 256, .flags = 5},
          Segment{.address = 0x4f000, .memory_size = 0, .blob = empty, .flags = 7},
      }});
  app.tiles.push_back(TileImage{
      .physical_tile = 1000,
      .entry_point = 0x4c010,
      .segments = {Segment{.address = 0x4c010, .memory_size = 0x1000, .blob = zeros, .blob_offset = 0x800, .file_size = 0x800, .flags = 7}}});

  app.inputs.push_back(Binding{"input", "f32", {2, 3}, {RegionSlice{5, 0x50000, 0, 24}}});
  // The output name contains non-ASCII UTF-8 bytes, and its two slices span tiles 1000 and 5.
  app.outputs.push_back(Binding{"output \xce\xbb", "f32", {6}, {RegionSlice{1000, 0x50000, 0, 12}, RegionSlice{5, 0x50100, 12, 12}}});
  // The weight has an empty shape and no slices.
  app.weights.push_back(Binding{"weight", "f16", {}, {}});

  app.host_exchange.startup_mark = 3;
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 0xffc;
  app.host_exchange.pages = {HostPage{1, 0x1000}, HostPage{7, 0x10000}};
  // Page 7 appears twice in attach_order.
  app.host_exchange.attach_order = {7, 1, 7};
  app.host_exchange.calls = {
      HostCall{"matmul", 0x11, 2, {HostSlice{7, 0, 0, 64}}, {HostSlice{7, 0x100, 0, 32}, HostSlice{1, 0, 32, 16}}},
      HostCall{"noop", 0x12, 1, {}, {}},
  };
  app.entry_points = {EntryPoint{"main", 1, 0}, EntryPoint{"step", 2, 7}};
  app.device_config_writes = {DeviceConfigWrite{0x2000, 1}, DeviceConfigWrite{0x10, 0xdeadbeef}};
  return app;
}

Application many_tile_application(std::size_t tiles, std::size_t bytes_per_tile, std::uint64_t seed) {
  Application app;
  ipu::package::BlobIndex blobs;
  // One zero-filled 0x2000-byte blob is shared by every tile's data segment.
  std::size_t data = blobs.add(app, std::vector<std::uint8_t>(0x2000, 0));
  app.tiles.reserve(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    // Tile sizes vary a little, as real code does.
    std::size_t size = bytes_per_tile - bytes_per_tile / 8 + (t * 37) % (bytes_per_tile / 4 + 1);
    std::size_t code = blobs.add(app, tile_like_bytes(size, seed + t));
    auto code_size = static_cast<std::uint32_t>(size);
    // The end of the code is rounded up to a 256-byte boundary for the data segment; 933 bytes of
    // code end at 0x4c3b5, so the data starts at 0x4c400.
    std::uint32_t data_address = (0x4c010 + code_size + 0xff) & ~0xffu;
    app.tiles.push_back(TileImage{
        .physical_tile = static_cast<std::uint32_t>(t),
        .entry_point = 0x4c010,
        .command_address = data_address,
        .segments = {
            Segment{.address = 0x4c010, .memory_size = code_size, .blob = code, .file_size = code_size, .flags = 7},
            Segment{.address = data_address, .memory_size = 0x2000, .blob = data, .file_size = 0x2000, .flags = 7},
        }});
  }
  app.entry_points.push_back(EntryPoint{"main", 1, 0});
  return app;
}

}  // namespace testing_support
