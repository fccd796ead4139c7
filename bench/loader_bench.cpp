// Loading an application at full scale through the simulated device, against one memcpy of the
// same tile bytes: 1472 tiles of 638,848 bytes each, the largest tile whose batch of 64 still fits
// the transport, and of 100 KiB each, whose batches leave most of the transport empty. The device
// side decodes every frame into tile memory within the measured time.
// Target: ratio <= 3 at both sizes. loader_share is the part of one load that is not the device
// models' own work on the transport.

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "ipu-driver/device.hpp"
#include "ipu-driver/loader.hpp"
#include "ipu-package/application.hpp"
#include "ipu-sim/simulator.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/quiet_logs.hpp"

namespace {

constexpr std::size_t kTiles = 1472;
constexpr std::size_t kFullTileBytes = 638'848;
constexpr std::size_t kSmallTileBytes = 100 * 1024;

const ipu::package::Application& bench_application(std::size_t tile_bytes) {
  static std::map<std::size_t, ipu::package::Application> apps;
  auto found = apps.find(tile_bytes);
  if (found == apps.end()) {
    const std::vector<std::size_t> sizes(kTiles, tile_bytes);
    found = apps.emplace(tile_bytes, testing_support::loadable_application(sizes, 97)).first;
  }
  return found->second;
}

std::vector<std::uint8_t> bootloader_elf() {
  testing_support::ElfBuilder builder(testing_support::ElfOptions{.type = 2, .entry = 0x4c000});
  builder.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x11));
  return builder.build().bytes;
}

// Each load goes to a fresh device, whose tile memory is new, so the baseline copies into new
// memory too.
void BM_LoadApplication(benchmark::State& state) {
  namespace sim = testing_support::sim;
  testing_support::quiet_logs();
  const std::size_t tile_bytes = static_cast<std::size_t>(state.range(0));
  const ipu::package::Application& app = bench_application(tile_bytes);
  const std::vector<std::uint8_t> elf = bootloader_elf();
  bool complete = true;

  std::chrono::nanoseconds model_work{0};
  auto load = [&] {
    const sim::Simulator& device_side = sim::reset();
    {
      const auto device = ipu::driver::Device::open("/dev/ipu0");
      ipu::driver::Loader(device, elf).load(app, 0);
    }
    complete = complete && device_side.violations().empty() && device_side.loaded_tiles().size() == kTiles;
    model_work = device_side.model_work();
  };
  auto memcpy_tiles = [&] {
    const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(kTiles * tile_bytes);
    std::uint8_t* out = copy.get();
    for (const ipu::package::Blob& blob : app.blobs) {
      std::memcpy(out, blob.bytes.data(), blob.bytes.size());
      out += blob.bytes.size();
    }
    benchmark::DoNotOptimize(copy.get());
  };
  double ratio = 0;
  // Nothing waits: the simulated device runs on this thread in virtual time.
  double loader_share = 0;
  for (auto _ : state) {
    ratio = bench::best_ratio<bench::ThreadCpuClock>(load, memcpy_tiles);
    const auto start = std::chrono::steady_clock::now();
    load();
    const std::chrono::duration<double> whole = std::chrono::steady_clock::now() - start;
    loader_share = 1 - std::chrono::duration<double>(model_work).count() / whole.count();
  }
  state.counters["ratio"] = ratio;
  state.counters["loader_share"] = loader_share;
  if (!complete) state.SkipWithError("the simulated device did not receive every tile cleanly");
}
BENCHMARK(BM_LoadApplication)
    ->ArgName("tile_bytes")
    ->Arg(kFullTileBytes)
    ->Arg(kSmallTileBytes)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
