#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-exchange/patch.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/encoder.hpp"
#include "bench_support.hpp"
#include "testing/quiet_logs.hpp"

namespace {

namespace compiler = ipu::compiler;
namespace ex = ipu::exchange;

const ex::Topology& c600() {
  static const ex::Topology topology = ex::Topology::c600();
  return topology;
}

compiler::Allocation home(compiler::TensorId tensor, std::uint16_t tile) {
  return compiler::Allocation{tensor, tile, 0x58000, 16, 0, 2, compiler::Home{}};
}

compiler::Allocation staging(compiler::TensorId tensor, std::uint16_t tile) {
  return compiler::Allocation{tensor, tile, 0x50000, 64, 0, 1, compiler::ExchangeStaging{0}};
}

// One exchange phase: tile 0 sends one 64-byte share to tiles 1..n.
compiler::Schedule fan_out(std::size_t destinations) {
  compiler::Schedule schedule;
  schedule.tile_count = 1472;
  compiler::ExchangePhase phase;
  schedule.allocations.push_back(home(0, 0));
  for (std::size_t d = 1; d <= destinations; ++d) {
    phase.transfers.push_back(compiler::Transfer{0, static_cast<std::uint16_t>(d), 0, 64});
    schedule.allocations.push_back(staging(0, static_cast<std::uint16_t>(d)));
  }
  schedule.phases.emplace_back(std::move(phase));
  return schedule;
}

// One exchange phase of n groups: tile i sends its own tensor to tile (i + 1) mod n.
compiler::Schedule ring(std::size_t groups) {
  compiler::Schedule schedule;
  schedule.tile_count = 1472;
  compiler::ExchangePhase phase;
  for (std::size_t i = 0; i < groups; ++i) {
    const auto source = static_cast<std::uint16_t>(i);
    const auto destination = static_cast<std::uint16_t>((i + 1) % groups);
    phase.transfers.push_back(compiler::Transfer{source, destination, i, 64});
    schedule.allocations.push_back(home(i, source));
    schedule.allocations.push_back(staging(i, destination));
  }
  schedule.phases.emplace_back(std::move(phase));
  return schedule;
}

// The whole encoder-plan work but the file write: compile, lower, build and write the document.
// The argument is the tile count offered; the label gives the tiles the encoder block's layouts
// really spread over (at most 64, however many are offered).
void BM_EncoderPlan(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const compiler::Graph graph = compiler::encoder_graph(compiler::EncoderConfig{});
  compiler::CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(state.range(0));
  std::size_t used = 0;
  for (auto _ : state) {
    const compiler::Schedule schedule = compiler::compile(graph, options);
    const auto lowered = schedule.lower_exchanges(c600());
    benchmark::DoNotOptimize(tarvex::encoder_plan_document(schedule, lowered));
    used = schedule.peak_sram.size();
  }
  state.counters["tiles_used"] = static_cast<double>(used);
  state.SetLabel(fmt::format("{} tiles used", used));
}
BENCHMARK(BM_EncoderPlan)->ArgName("tiles_offered")->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

// Lowering one group that fans out to n destinations. `ratio`: lowering the fan-out over
// planning and patching that one multicast directly (target: at most 3 at 1471).
void BM_LowerFanOut(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const auto n = static_cast<std::size_t>(state.range(0));
  const compiler::Schedule schedule = fan_out(n);
  for (auto _ : state) benchmark::DoNotOptimize(schedule.lower_exchanges(c600()));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));

  std::vector<std::uint16_t> destinations;
  for (std::size_t d = 1; d <= n; ++d) destinations.push_back(static_cast<std::uint16_t>(d));
  // The multicast the lowering plans: same sender, receivers and word count, every row patched
  // with the addresses of the allocations above.
  auto direct = [&] {
    ex::MulticastPlan plan = c600().multicast(0, destinations, 16, 0);
    ex::patch_sender_address(plan.sender, 0x58000);
    for (ex::ExchangeRow& row : plan.receivers) ex::patch_receiver_address(row, 0x50000);
    benchmark::DoNotOptimize(plan);
  };
  state.counters["ratio"] = bench::best_ratio([&] { benchmark::DoNotOptimize(schedule.lower_exchanges(c600())); }, direct);
}
BENCHMARK(BM_LowerFanOut)->RangeMultiplier(2)->Range(92, 1471)->Complexity(benchmark::oN);

// Lowering a ring of n groups. `ratio`: the time per group at n over the time per group at 92.
void BM_LowerPattern(benchmark::State& state) {
  testing_support::quiet_logs("info");
  const auto n = static_cast<std::size_t>(state.range(0));
  const compiler::Schedule schedule = ring(n);
  for (auto _ : state) benchmark::DoNotOptimize(schedule.lower_exchanges(c600()));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));

  const compiler::Schedule small = ring(92);
  state.counters["ratio"] = bench::best_ratio([&] { benchmark::DoNotOptimize(schedule.lower_exchanges(c600())); },
                                       [&] { benchmark::DoNotOptimize(small.lower_exchanges(c600())); }) *
                            92.0 / static_cast<double>(n);
}
BENCHMARK(BM_LowerPattern)->RangeMultiplier(2)->Range(92, 1472)->Complexity(benchmark::oN);

// The host reference at the default dimensions (scale 1) and at four times each dimension.
void BM_EncoderReference(benchmark::State& state) {
  const std::size_t scale = static_cast<std::size_t>(state.range(0));
  const compiler::EncoderConfig config{32 * scale, 64 * scale, 4 * scale, 256 * scale};
  const compiler::EncoderWeights weights = compiler::EncoderWeights::deterministic(config);
  const std::vector<float> input = tarvex::encoder_synthetic_input(config);
  for (auto _ : state) benchmark::DoNotOptimize(compiler::encoder_reference(config, input, weights));
}
BENCHMARK(BM_EncoderReference)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
