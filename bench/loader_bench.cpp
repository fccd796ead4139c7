// Loading an application at full scale through the simulated device, against one memcpy of the
// same tile bytes: 1472 tiles of 638,848 bytes each, the largest tile whose batch of 64 still fits
// the transport. The device side decodes every frame into tile memory within the measured time.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "ipu-driver/device.hpp"
#include "ipu-driver/loader.hpp"
#include "ipu-package/application.hpp"
#include "ipu-sim/simulator.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"

namespace {

constexpr std::size_t kTiles = 1472;
constexpr std::size_t kTileBytes = 638'848;

const ipu::package::Application& bench_application() {
  static const ipu::package::Application app =
      testing_support::loadable_application(std::vector<std::size_t>(kTiles, kTileBytes), 97);
  return app;
}

std::vector<std::uint8_t> bootloader_elf() {
  testing_support::ElfBuilder builder(testing_support::ElfOptions{.type = 2, .entry = 0x4c000});
  builder.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x11));
  return builder.build().bytes;
}

void BM_LoadApplication(benchmark::State& state) {
  bench::silence_logs();
  const ipu::package::Application& app = bench_application();
  namespace sim = testing_support::sim;
  sim::Simulator& device_side = sim::reset();
  const auto device = ipu::driver::Device::open("/dev/ipu0");
  const std::vector<std::uint8_t> elf = bootloader_elf();
  const ipu::driver::Loader loader(device, elf);
  std::vector<std::uint8_t> copy(kTiles * kTileBytes);

  auto load = [&] {
    loader.load(app, 0);
    device_side.clear_trace();
  };
  auto memcpy_tiles = [&] {
    std::uint8_t* out = copy.data();
    for (const ipu::package::Blob& blob : app.blobs) {
      std::memcpy(out, blob.bytes.data(), blob.bytes.size());
      out += blob.bytes.size();
    }
    benchmark::DoNotOptimize(copy.data());
  };
  double ratio = 0;
  for (auto _ : state) ratio = bench::best_ratio(load, memcpy_tiles);
  state.counters["ratio"] = ratio;
  state.counters["load_ms"] = bench::nanoseconds_per_call(load) / 1e6;
  state.counters["memcpy_ms"] = bench::nanoseconds_per_call(memcpy_tiles) / 1e6;
  if (!device_side.violations().empty()) state.SkipWithError(device_side.violations().front().c_str());
}
BENCHMARK(BM_LoadApplication)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
