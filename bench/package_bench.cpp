// Package write and read of 1472 tiles of 100 KiB distinct tile-like data against their floors:
// SHA-256 plus zstd level 3 of every blob, the frames written out, for building and writing;
// zstd decoding into buffers kept as the reader keeps them plus SHA-256 of every blob for
// reading. Both are timed in the same loop on the same bytes, and the `ratio` counter is the
// package operation's time over its floor's.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "ipu-package/application.hpp"
#include "ipu-platform/sha256.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"
#include "testing/quiet_logs.hpp"
#include "bench_support.hpp"

namespace {

using namespace ipu::package;
using Clock = bench::ThreadCpuClock;  // other work on a busy machine does not inflate it
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTiles = 1472;
constexpr std::size_t kBytesPerTile = 100 * 1024;

const Application& bench_application() {
  static const Application app = testing_support::many_tile_application(kTiles, kBytesPerTile, 42);
  return app;
}

int memory_fd() { return memfd_create("package-bench", MFD_CLOEXEC); }

Bytes fd_bytes(int fd) {
  Bytes bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  pread(fd, bytes.data(), bytes.size(), 0);
  return bytes;
}

const Bytes& bench_package() {
  static const Bytes bytes = [] {
    int fd = memory_fd();
    int copy = dup(fd);
    bench_application().write(File(fd));
    Bytes b = fd_bytes(copy);
    close(copy);
    return b;
  }();
  return bytes;
}

File package_file(const Bytes& bytes) {
  int fd = memory_fd();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  lseek(fd, 0, SEEK_SET);
  return File(fd);
}

// Per-iteration times of an operation and its floor. The ratio of their medians resists the
// stray slow iterations that other work on the machine causes.
struct Timings {
  std::vector<double> package, baseline;
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double ratio() const { return median(package) / median(baseline); }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The stored form of each blob, as the reader meets it: zstd frame or raw bytes.
struct StoredBlob {
  bool zstd;
  std::size_t size;
  Bytes data;
};

std::vector<StoredBlob> stored_blobs(const Application& app) {
  std::vector<StoredBlob> blobs;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (const Blob& blob : app.blobs) {
    Bytes frame(ZSTD_compressBound(blob.bytes.size()));
    frame.resize(ZSTD_compressCCtx(cctx, frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), 3));
    bool zstd = frame.size() < blob.bytes.size();
    blobs.push_back({zstd, blob.bytes.size(), zstd ? frame : blob.bytes});
  }
  ZSTD_freeCCtx(cctx);
  return blobs;
}

// Building the application from its blobs' bytes (a builder's BlobIndex digests and indexes each) and
// writing it, against digesting and compressing the same bytes and writing the frames.
void BM_PackageWrite(benchmark::State& state) {
  testing_support::quiet_logs();
  const Application& app = bench_application();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<Bytes> frames(app.blobs.size());
  Timings timings;
  for (auto _ : state) {
    state.PauseTiming();
    Application built;
    built.tiles = app.tiles;
    built.entry_points = app.entry_points;
    std::vector<Bytes> copies;
    for (const Blob& blob : app.blobs) copies.push_back(blob.bytes);
    state.ResumeTiming();
    auto t0 = Clock::now();
    int fd = memory_fd();
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
      const Bytes& bytes = app.blobs[i].bytes;
      benchmark::DoNotOptimize(ipu::platform::sha256(bytes));
      frames[i].resize(ZSTD_compressBound(bytes.size()));
      frames[i].resize(ZSTD_compressCCtx(cctx, frames[i].data(), frames[i].size(), bytes.data(), bytes.size(), 3));
      if (::write(fd, frames[i].data(), frames[i].size()) != static_cast<ssize_t>(frames[i].size())) std::abort();
    }
    close(fd);
    auto t1 = Clock::now();
    BlobIndex blobs;
    for (Bytes& bytes : copies) blobs.add(built, std::move(bytes));
    built.write(File(memory_fd()));
    auto t2 = Clock::now();
    timings.baseline.push_back(seconds(t1 - t0));
    timings.package.push_back(seconds(t2 - t1));
  }
  ZSTD_freeCCtx(cctx);
  state.counters["ratio"] = timings.ratio();
  state.counters["package_bytes"] = static_cast<double>(bench_package().size());
}
BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::size_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::string(key).size()));
  }
  return 0;
}

// Extra resident memory at the peak of one read, measured in a forked child whose peak is reset
// first. A warm-up read of a small package faults in the library code that the child shares with
// this process, and the measured read runs on a thread of its own so that it allocates from a
// fresh malloc arena rather than among the fragments earlier benchmarks left in this heap.
double read_peak_bytes(const Bytes& package) {
  const std::optional<std::string> peak = testing_support::run_forked([&] {
    {
      int fd = memory_fd();
      int copy = dup(fd);
      testing_support::small_application().write(File(fd));
      lseek(copy, 0, SEEK_SET);
      benchmark::DoNotOptimize(Application::read(File(copy)));
    }
    File file = package_file(package);
    std::size_t before = status_kib("VmRSS:");
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    std::thread reader([&] {
      Application app = Application::read(std::move(file));
      benchmark::DoNotOptimize(app);
    });
    reader.join();
    return std::to_string((status_kib("VmHWM:") - before) * 1024);
  });
  return peak ? std::stod(*peak) : -1;
}

void BM_PackageRead(benchmark::State& state) {
  testing_support::quiet_logs();
  const Bytes& package = bench_package();
  std::vector<StoredBlob> blobs = stored_blobs(bench_application());
  std::size_t decoded = 0;
  for (const Blob& blob : bench_application().blobs) decoded += blob.bytes.size();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Timings timings;
  for (auto _ : state) {
    std::vector<Bytes> kept;
    auto t0 = Clock::now();
    kept.reserve(blobs.size());
    for (const StoredBlob& blob : blobs) {
      Bytes& bytes = kept.emplace_back();
      if (blob.zstd) {
        bytes.resize(blob.size);
        bytes.resize(ZSTD_decompressDCtx(dctx, bytes.data(), bytes.size(), blob.data.data(), blob.data.size()));
      } else {
        bytes.assign(blob.data.begin(), blob.data.end());
      }
      benchmark::DoNotOptimize(ipu::platform::sha256(bytes));
    }
    auto t1 = Clock::now();
    kept = {};
    File file = package_file(package);
    // A second descriptor keeps the memory file alive, so that the read's close does not free
    // its pages, which closing a file on disk would not do either.
    int keep = dup(file.fd());
    auto t2 = Clock::now();
    Application app = Application::read(std::move(file));
    auto t3 = Clock::now();
    close(keep);
    benchmark::DoNotOptimize(app);
    timings.baseline.push_back(seconds(t1 - t0));
    timings.package.push_back(seconds(t3 - t2));
  }
  ZSTD_freeDCtx(dctx);
  double peak = read_peak_bytes(package);
  double budget = 2.0 * static_cast<double>(package.size()) + static_cast<double>(decoded);
  state.counters["ratio"] = timings.ratio();
  state.counters["peak_read_bytes"] = peak;
  state.counters["peak_budget_bytes"] = budget;
  state.counters["peak_over_budget"] = peak / budget;
  state.counters["package_bytes"] = static_cast<double>(package.size());
  state.counters["decoded_bytes"] = static_cast<double>(decoded);
}
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
