// Importing legacy IPUIMG images and building packages from ELF directories, each against a
// baseline measured in the same run on the same bytes: CRC-32 plus SHA-256 of every tile image
// for the import, reading and hashing every file for the ELF directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipu-package/application.hpp"
#include "ipu-package/ipuimg.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-platform/sha256.hpp"
#include "tarvex/elf_directory.hpp"
#include "testing/elf_directory.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"
#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTiles = testing_support::kC600Tiles;
constexpr std::uint32_t kImageSize = 0x9c000;  // the whole tile memory

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory since the last reset, in MiB.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A full-size image: every tile patched at its own place, with its tile number when `distinct`
// and with the same bytes otherwise (separate lists, so nothing is known to be equal up front).
struct ImportFixture {
  testing_support::IpuimgLayout layout;
  Bytes bytes;
};

const ImportFixture& import_fixture(bool distinct) {
  static ImportFixture fixtures[2];
  ImportFixture& f = fixtures[distinct];
  if (f.bytes.empty()) {
    f.layout.template_image = testing_support::tile_like_bytes(kImageSize, 42);
    f.layout.tiles.resize(kTiles);
    for (std::uint32_t t = 0; t < kTiles; ++t) {
      std::uint32_t mark = distinct ? t : 0xffff;
      f.layout.tiles[t].patches = {{.offset = 0x100, .data = {std::uint8_t(mark), std::uint8_t(mark >> 8), 0x5a, 0xa5}},
                                 {.offset = 0x8000, .data = Bytes(64, 0x11)}};
    }
    f.bytes = testing_support::build_ipuimg(f.layout).bytes;
  }
  return f;
}

// CRC-32 and SHA-256 of every tile image, each image patched in place in one buffer.
void import_baseline(const ImportFixture& f, Bytes& image) {
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    const auto& patches = f.layout.tiles[t].patches;
    for (const auto& p : patches) std::copy(p.data.begin(), p.data.end(), image.begin() + p.offset);
    benchmark::DoNotOptimize(ipu::package::crc32(image));
    benchmark::DoNotOptimize(ipu::platform::sha256(image));
    for (const auto& p : patches) {
      std::copy(f.layout.template_image.begin() + p.offset,
                f.layout.template_image.begin() + p.offset + static_cast<std::ptrdiff_t>(p.data.size()),
                image.begin() + p.offset);
    }
  }
}

void BM_ImportIpuimg(benchmark::State& state) {
  bench::silence_logs();
  const ImportFixture& f = import_fixture(state.range(0) != 0);
  Bytes image = f.layout.template_image;
  double import_time = 0;
  double baseline_time = 0;
  std::size_t blobs = 0;
  reset_peak_memory();
  for (auto _ : state) {
    auto t0 = Clock::now();
    import_baseline(f, image);
    auto t1 = Clock::now();
    {
      ipu::package::Application app = ipu::package::Application::import_ipuimg(f.bytes);
      auto t2 = Clock::now();
      blobs = app.blobs.size();
      baseline_time += seconds(t1 - t0);
      import_time += seconds(t2 - t1);
      state.SetIterationTime(seconds(t2 - t1));
    }
  }
  state.counters["ratio"] = import_time / baseline_time;
  state.counters["baseline_ms"] = 1000 * baseline_time / static_cast<double>(state.iterations());
  state.counters["blobs"] = static_cast<double>(blobs);
  state.counters["peak_mib"] = peak_memory_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTiles * kImageSize);
}
BENCHMARK(BM_ImportIpuimg)
    ->ArgName("distinct")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// An ELF directory like a compiled application's: a 64 KiB code segment shared by all tiles, a
// 16 KiB constant segment shared by groups of 16 tiles, 4 KiB of data of each tile's own, and a
// memory-only segment.
const std::filesystem::path& elf_directory() {
  static testing_support::TempDir dir;
  static bool written = false;
  if (!written) {
    const Bytes code = testing_support::tile_like_bytes(64 * 1024, 1);
    testing_support::write_elf_directory(dir.path(), [&](std::uint32_t tile) {
      testing_support::ElfTileFile file;
      file.segments = {
          {.virtual_address = 0x4c010, .bytes = code},
          {.virtual_address = 0x70000, .bytes = testing_support::tile_like_bytes(16 * 1024, 100 + tile / 16)},
          {.virtual_address = 0x80000, .bytes = testing_support::random_bytes(4096, tile)},
          {.virtual_address = 0x90000, .bytes = {}, .memory_size = 0x4000},
      };
      return file;
    });
    written = true;
  }
  return dir.path();
}

// Reads every file whole and digests it.
void elf_baseline(const std::filesystem::path& dir, Bytes& buffer) {
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    int fd = ::open(testing_support::elf_tile_path(dir, t).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open an ELF file");
    buffer.resize(256 * 1024);
    std::size_t size = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data() + size, buffer.size() - size)) > 0;) size += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(ipu::platform::sha256(std::span(buffer.data(), size)));
  }
}

void BM_ElfDirectory(benchmark::State& state) {
  bench::silence_logs();
  const std::filesystem::path& dir = elf_directory();
  Bytes buffer;
  double build_time = 0;
  double baseline_time = 0;
  std::size_t blobs = 0;
  reset_peak_memory();
  for (auto _ : state) {
    auto t0 = Clock::now();
    elf_baseline(dir, buffer);
    auto t1 = Clock::now();
    ipu::package::Application app = tarvex::elf_directory_application(dir, kTiles, 1);
    auto t2 = Clock::now();
    blobs = app.blobs.size();
    baseline_time += seconds(t1 - t0);
    build_time += seconds(t2 - t1);
    state.SetIterationTime(seconds(t2 - t1));
  }
  state.counters["ratio"] = build_time / baseline_time;
  state.counters["baseline_ms"] = 1000 * baseline_time / static_cast<double>(state.iterations());
  state.counters["blobs"] = static_cast<double>(blobs);
  state.counters["peak_mib"] = peak_memory_mib();
}
BENCHMARK(BM_ElfDirectory)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
