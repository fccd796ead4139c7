#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-exchange/patch.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/encoder.hpp"

namespace {

namespace compiler = ipu::compiler;
namespace ex = ipu::exchange;

const ex::Topology& c600() {
  static const ex::Topology topology = ex::Topology::c600();
  return topology;
}

// The default filter (INFO records are built) with the records thrown away.
void quiet_log() {
  ipu::platform::log::Config config;
  config.writer = [](std::string_view) {};
  ipu::platform::log::install(std::move(config));
}

// Nanoseconds per call of `fn`, timed over at least 20 ms, for baselines inside one run.
template <class F>
double nanoseconds_per_call(F&& fn) {
  using Clock = std::chrono::steady_clock;
  std::int64_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 4; ++i) fn();
    calls += 4;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(20));
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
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
void BM_EncoderPlan(benchmark::State& state) {
  quiet_log();
  const compiler::Graph graph = compiler::encoder_graph(compiler::EncoderConfig{});
  compiler::CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    const compiler::Schedule schedule = compiler::compile(graph, options);
    const auto lowered = schedule.lower_exchanges(c600());
    benchmark::DoNotOptimize(tarvex::encoder_plan_document(schedule, lowered));
  }
}
BENCHMARK(BM_EncoderPlan)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

// Lowering one group that fans out to n destinations. `ratio`: lowering the fan-out over
// planning and patching that one multicast directly (target: at most 3 at 1471).
void BM_LowerFanOut(benchmark::State& state) {
  quiet_log();
  const auto n = static_cast<std::size_t>(state.range(0));
  const compiler::Schedule schedule = fan_out(n);
  for (auto _ : state) benchmark::DoNotOptimize(schedule.lower_exchanges(c600()));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));

  std::vector<std::uint16_t> destinations;
  for (std::size_t d = 1; d <= n; ++d) destinations.push_back(static_cast<std::uint16_t>(d));
  const double direct = nanoseconds_per_call([&] {
    ex::MulticastPlan plan = c600().multicast(0, destinations, 16, 0);
    ex::patch_sender_address(plan.sender, 0x58000);
    for (ex::ExchangeRow& row : plan.receivers) ex::patch_receiver_address(row, 0x50000);
    benchmark::DoNotOptimize(plan);
  });
  const double lowered = nanoseconds_per_call([&] { benchmark::DoNotOptimize(schedule.lower_exchanges(c600())); });
  state.counters["ratio"] = lowered / direct;
}
BENCHMARK(BM_LowerFanOut)->RangeMultiplier(2)->Range(92, 1471)->Arg(1471)->Complexity(benchmark::oN);

// Lowering a ring of n groups. `ratio`: the time per group at n over the time per group at 92.
void BM_LowerPattern(benchmark::State& state) {
  quiet_log();
  const auto n = static_cast<std::size_t>(state.range(0));
  const compiler::Schedule schedule = ring(n);
  for (auto _ : state) benchmark::DoNotOptimize(schedule.lower_exchanges(c600()));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));

  const compiler::Schedule small = ring(92);
  const double per_group =
      nanoseconds_per_call([&] { benchmark::DoNotOptimize(schedule.lower_exchanges(c600())); }) / static_cast<double>(n);
  const double per_group_small =
      nanoseconds_per_call([&] { benchmark::DoNotOptimize(small.lower_exchanges(c600())); }) / 92.0;
  state.counters["ratio"] = per_group / per_group_small;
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
