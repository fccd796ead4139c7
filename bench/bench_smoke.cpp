#include <benchmark/benchmark.h>

#include <vector>

#include "ipu-platform/sha256.hpp"

// SHA-256 throughput: the floor under every digest-bound path (packages, imports).
static void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(ipu::platform::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20);
