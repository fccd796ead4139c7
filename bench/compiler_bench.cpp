#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ipu-compiler/compile.hpp"
#include "ipu-platform/log.hpp"
#include "testing/graphs.hpp"
#include "bench_support.hpp"
#include "testing/quiet_logs.hpp"

namespace {

using namespace ipu::compiler;

using testing_support::dense_chain_graph;
using testing_support::fan_out_graph;

CompilerOptions tiles(std::uint16_t count) {
  CompilerOptions options;
  options.tile_count = count;
  return options;
}

// Times compile; N (for the complexity fit) is the number of allocations it makes, returned.
std::size_t compile_with_allocations_as_n(benchmark::State& state, const Graph& graph, const CompilerOptions& options) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    Schedule schedule = compile(graph, options);
    allocations = schedule.allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.SetComplexityN(static_cast<benchmark::IterationCount>(allocations));
  return allocations;
}

// Compile time against the number of tiles the layouts spread over (N = allocations).
void BM_CompileWide(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const Graph graph = fan_out_graph(8);
  const CompilerOptions options = tiles(static_cast<std::uint16_t>(state.range(0)));
  compile_with_allocations_as_n(state, graph, options);
}
BENCHMARK(BM_CompileWide)->RangeMultiplier(2)->Range(92, 1472)->Complexity()->Unit(benchmark::kMillisecond);

// (time per allocation of `graph`) / (time per allocation of a fan-out of 32 over all 1472
// tiles, about 127 allocations a tile), both in thread CPU time, measured here interleaved.
// `allocations` is the number `graph` makes.
double ratio_per_allocation_to_fan_out_32(const Graph& graph, const CompilerOptions& options, double allocations) {
  const Graph baseline = fan_out_graph(32);
  const CompilerOptions baseline_options = tiles(1472);
  const double baseline_allocations = static_cast<double>(compile(baseline, baseline_options).allocations.size());
  return bench::best_ratio<bench::ThreadCpuClock>(
             [&] { benchmark::DoNotOptimize(compile(graph, options)); },
             [&] { benchmark::DoNotOptimize(compile(baseline, baseline_options)); }) *
         baseline_allocations / allocations;
}

// Compile time of a fan-out over all 1472 tiles against its width (N = allocations). Target:
// at fan-out 256 (about 1020 allocations a tile) the cost per allocation within 1.3 times that
// at fan-out 32. ratio = (time per allocation at this fan-out) / (time per allocation at
// fan-out 32), both measured here in thread CPU time, interleaved.
void BM_CompileFanOut(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const Graph graph = fan_out_graph(static_cast<std::size_t>(state.range(0)));
  const CompilerOptions options = tiles(1472);
  const auto allocations = static_cast<double>(compile_with_allocations_as_n(state, graph, options));
  state.counters["allocations_per_tile"] = allocations / 1472;
  state.counters["ratio"] = ratio_per_allocation_to_fan_out_32(graph, options, allocations);
}
BENCHMARK(BM_CompileFanOut)->RangeMultiplier(2)->Range(1, 256)->Complexity()->Unit(benchmark::kMillisecond);

// Thousands of tensors live at once on one tile, up to 10,000 allocations (N = allocations).
// ratio: its time per allocation over that of a fan-out of 32, as above.
void BM_CompileDenseChain(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const Graph graph = dense_chain_graph(static_cast<std::size_t>(state.range(0)));
  CompilerOptions options = tiles(1);
  options.data_limit = 0x1000000;  // room for 10,000 shares of 64 bytes
  const auto allocations = static_cast<double>(compile_with_allocations_as_n(state, graph, options));
  state.counters["ratio"] = ratio_per_allocation_to_fan_out_32(graph, options, allocations);
}
BENCHMARK(BM_CompileDenseChain)
    ->RangeMultiplier(4)
    ->Range(128, 8192)
    ->Arg(9999)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// Target: compile time per allocation stays flat as a graph spreads from 184 to all 1472
// tiles. ratio = (time at 1472 tiles / time at 184 tiles) / (allocation count ratio); 1 is
// linear.
void BM_CompileWideScaling(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const Graph graph = fan_out_graph(8);
  const CompilerOptions small = tiles(184);
  const CompilerOptions large = tiles(1472);
  const double small_count = static_cast<double>(compile(graph, small).allocations.size());
  const double large_count = static_cast<double>(compile(graph, large).allocations.size());
  double small_seconds = 0;
  double large_seconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(compile(graph, small));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(compile(graph, large));
    auto t2 = Clock::now();
    small_seconds += std::chrono::duration<double>(t1 - t0).count();
    large_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["ratio"] = (large_seconds / small_seconds) / (large_count / small_count);
}
BENCHMARK(BM_CompileWideScaling)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
