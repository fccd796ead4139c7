// Importing legacy IPUIMG images and building packages from ELF directories, each against a
// baseline measured in the same run on the same bytes: CRC-32 plus SHA-256 of every tile image
// for the import, reading and hashing every file for the ELF directory; and packaging an ELF
// directory against itself at fewer blobs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ipu-package/application.hpp"
#include "ipu-package/ipuimg.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-platform/sha256.hpp"
#include "tarvex/elf_directory.hpp"
#include "testing/elf_directory.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"
#include "bench_support.hpp"
#include "testing/quiet_logs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Thread CPU time, which the other work on a busy machine does not inflate; reading files
// from the page cache is CPU time too.
using CpuClock = bench::ThreadCpuClock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTiles = testing_support::kC600Tiles;
constexpr std::uint32_t kImageSize = 0x9c000;  // the whole tile memory

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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
  testing_support::quiet_logs();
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

// Images whose patch lists nest over one shared run (tile i's list is the first i + 1 entries),
// refused before any is applied. Target: ratio <= 6, where ratio = the time at 1.4 MB over the
// time at 350 KB, both measured here: the work follows the file, not the square of it.
void BM_ImportNestedLists(benchmark::State& state) {
  testing_support::quiet_logs();
  const Bytes small = testing_support::ipuimg_nested_lists(12'500);
  const Bytes large = testing_support::ipuimg_nested_lists(50'000);
  auto refuse = [](const Bytes& bytes) {
    const auto t0 = CpuClock::now();
    try {
      benchmark::DoNotOptimize(ipu::package::Application::import_ipuimg(bytes));
    } catch (const ipu::package::PackageError&) {
    }
    return std::chrono::duration<double>(CpuClock::now() - t0).count();
  };
  std::vector<double> small_times;
  std::vector<double> large_times;
  for (auto _ : state) {
    small_times.push_back(refuse(small));
    large_times.push_back(refuse(large));
    state.SetIterationTime(large_times.back());
  }
  state.counters["ratio"] = median(large_times) / median(small_times);
  state.counters["large_bytes"] = static_cast<double>(large.size());
}
BENCHMARK(BM_ImportNestedLists)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// An ELF directory written once per key, each tile's file as `tile` says.
const std::filesystem::path& cached_elf_directory(const std::string& key,
                                                  const std::function<testing_support::ElfTileFile(std::uint32_t)>& tile) {
  static std::map<std::string, testing_support::TempDir> dirs;
  auto [entry, added] = dirs.try_emplace(key);
  if (added) testing_support::write_elf_directory(entry->second.path(), tile);
  return entry->second.path();
}

// An ELF directory of distinct tile-like data: each tile a code segment of `bytes_per_tile` of
// its own and a memory-only segment.
const std::filesystem::path& distinct_elf_directory(std::size_t bytes_per_tile) {
  return cached_elf_directory("distinct " + std::to_string(bytes_per_tile), [&](std::uint32_t tile) {
    testing_support::ElfTileFile file;
    file.segments = {
        {.virtual_address = 0x4c010, .bytes = testing_support::tile_like_bytes(bytes_per_tile, 7000 + tile)},
        {.virtual_address = 0xd0000, .bytes = {}, .memory_size = 0x4000},
    };
    return file;
  });
}

// Reads tile file `t` whole into `bytes`, sized to the file.
void read_tile_file(const std::filesystem::path& dir, std::uint32_t t, Bytes& bytes) {
  int fd = ::open(testing_support::elf_tile_path(dir, t).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open an ELF file");
  struct stat info {};
  ::fstat(fd, &info);
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t size = 0;
  for (ssize_t n; size < bytes.size() && (n = ::read(fd, bytes.data() + size, bytes.size() - size)) > 0;) {
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(size);
}

// Reads every file whole into one reused buffer and digests it: the floor without keeping.
void elf_reused_baseline(const std::filesystem::path& dir, Bytes& buffer) {
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    read_tile_file(dir, t, buffer);
    benchmark::DoNotOptimize(ipu::platform::sha256(buffer));
  }
}

// Reads every file whole into a buffer of its own, kept as the application keeps its blobs, and
// digests it.
void elf_baseline(const std::filesystem::path& dir, std::vector<Bytes>& files) {
  files.clear();
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    read_tile_file(dir, t, files.emplace_back());
    benchmark::DoNotOptimize(ipu::platform::sha256(files.back()));
  }
}

// Building the application of an ELF directory of distinct data (1472 tiles of the argument's
// KiB each). Target: ratio <= 1.2, where ratio = build time over reading every file into a kept
// buffer and digesting its bytes, both measured here on the same files (the application keeps
// every blob, so the floor keeps every file).
void BM_ElfDirectory(benchmark::State& state) {
  testing_support::quiet_logs();
  const std::filesystem::path& dir = distinct_elf_directory(static_cast<std::size_t>(state.range(0)) * 1024);
  std::vector<Bytes> files;
  Bytes buffer;
  std::vector<double> build, baseline, reused;
  std::size_t blobs = 0;
  for (auto _ : state) {
    auto t0 = CpuClock::now();
    elf_baseline(dir, files);
    auto t1 = CpuClock::now();
    files.clear();
    auto r0 = CpuClock::now();
    elf_reused_baseline(dir, buffer);
    reused.push_back(seconds(CpuClock::now() - r0));
    auto t2 = CpuClock::now();
    {
      ipu::package::Application app = tarvex::elf_directory_application(dir, kTiles, 1);
      auto t3 = CpuClock::now();
      blobs = app.blobs.size();
      baseline.push_back(seconds(t1 - t0));
      build.push_back(seconds(t3 - t2));
      state.SetIterationTime(seconds(t3 - t2));
    }
  }
  state.counters["ratio"] = median(build) / median(baseline);
  // The same over a baseline that reads every file into one reused buffer.
  state.counters["ratio_reused_buffer"] = median(build) / median(reused);
  state.counters["baseline_ms"] = 1000 * median(baseline);
  state.counters["blobs"] = static_cast<double>(blobs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 1024 * kTiles);
}
BENCHMARK(BM_ElfDirectory)->ArgName("kib_per_tile")->Arg(13)->Arg(100)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// An ELF directory whose tiles each hold `segments` small segments of distinct tile-like data.
const std::filesystem::path& many_segment_directory(std::uint32_t segments) {
  return cached_elf_directory("segments " + std::to_string(segments), [&](std::uint32_t tile) {
    testing_support::ElfTileFile file;
    for (std::uint32_t s = 0; s < segments; ++s) {
      Bytes bytes = testing_support::tile_like_bytes(512, (std::uint64_t{tile} << 8) + s);
      // Tile and segment numbers up front make every segment distinct.
      bytes[0] = static_cast<std::uint8_t>(tile);
      bytes[1] = static_cast<std::uint8_t>(tile >> 8);
      bytes[2] = static_cast<std::uint8_t>(s);
      file.segments.push_back({.virtual_address = 0x4c010 + 0x800 * std::uint64_t{s}, .bytes = std::move(bytes)});
    }
    return file;
  });
}

// The whole package-elf-directory work but the process: build the application and write the
// package, against the number of blobs (1472 tiles of 1, 16 or 48 distinct 512-byte segments).
// Target: the time per blob within 1.5 times that at one segment a tile. ratio = (time per
// blob here) / (time per blob at 1472 blobs), both measured here.
void BM_ElfDirectoryBlobs(benchmark::State& state) {
  testing_support::quiet_logs();
  const auto segments = static_cast<std::uint32_t>(state.range(0));
  const std::filesystem::path& dir = many_segment_directory(segments);
  const std::filesystem::path& single = many_segment_directory(1);
  testing_support::TempDir out;
  auto package = [&](const std::filesystem::path& from) {
    ipu::package::Application app = tarvex::elf_directory_application(from, kTiles, 1);
    app.write(ipu::package::File::create(out / "package.tpk"));
    return app.blobs.size();
  };
  std::size_t blobs = 0;
  std::vector<double> many_seconds, single_seconds;
  for (auto _ : state) {
    auto t0 = CpuClock::now();
    package(single);
    auto t1 = CpuClock::now();
    blobs = package(dir);
    auto t2 = CpuClock::now();
    single_seconds.push_back(seconds(t1 - t0));
    many_seconds.push_back(seconds(t2 - t1));
    state.SetIterationTime(seconds(t2 - t1));
  }
  state.counters["blobs"] = static_cast<double>(blobs);
  state.counters["ratio"] = median(many_seconds) / median(single_seconds) / static_cast<double>(segments);
}
BENCHMARK(BM_ElfDirectoryBlobs)
    ->ArgName("segments_per_tile")
    ->Arg(1)
    ->Arg(16)
    ->Arg(48)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
