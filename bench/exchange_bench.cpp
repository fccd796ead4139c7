#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ipu-exchange/topology.hpp"
#include "ipu-exchange/words.hpp"
#include "bench_support.hpp"

namespace {

using ipu::exchange::ExchangeRow;
using ipu::exchange::PlanProgramBuilder;
using ipu::exchange::Topology;

const Topology& c600() {
  static const Topology topology = Topology::c600();
  return topology;
}

std::vector<std::uint16_t> receivers_of(std::uint16_t sender, std::size_t count) {
  std::vector<std::uint16_t> receivers;
  for (std::uint16_t t = 0; receivers.size() < count; ++t)
    if (t != sender) receivers.push_back(t);
  return receivers;
}

// Point-to-point plans per second over pairs spread across the chip.
void BM_PointToPoint(benchmark::State& state) {
  const Topology& topology = c600();
  std::uint16_t sender = 0;
  for (auto _ : state) {
    const auto receiver = static_cast<std::uint16_t>((sender + 733) % 1472);
    benchmark::DoNotOptimize(topology.point_to_point(sender, receiver, 100));
    sender = static_cast<std::uint16_t>((sender + 1) % 1472);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointToPoint);

// One sender multicasting to N receivers, up to every other tile. The cost must be linear in N:
// `ratio` is the time per receiver at N over the time per receiver at 16 receivers.
void BM_Multicast(benchmark::State& state) {
  const Topology& topology = c600();
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint16_t> receivers = receivers_of(700, n);
  for (auto _ : state) benchmark::DoNotOptimize(topology.multicast(700, receivers, 100, 0));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));

  const std::vector<std::uint16_t> small = receivers_of(700, 16);
  const double per_receiver =
      bench::nanoseconds_per_call([&] { benchmark::DoNotOptimize(topology.multicast(700, receivers, 100, 0)); }) /
      static_cast<double>(n);
  const double per_receiver_small =
      bench::nanoseconds_per_call([&] { benchmark::DoNotOptimize(topology.multicast(700, small, 100, 0)); }) / 16.0;
  state.counters["ratio"] = per_receiver / per_receiver_small;
}
BENCHMARK(BM_Multicast)->RangeMultiplier(4)->Range(16, 1024)->Arg(1471)->Complexity(benchmark::oN);

// Rows planned one after another on one tile's timeline: each starts after the previous ended.
std::vector<ExchangeRow> consecutive_rows(std::size_t count) {
  std::vector<ExchangeRow> rows;
  rows.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    rows.push_back(ExchangeRow{ipu::exchange::kRowEntryWord, ipu::exchange::delay(10 * i + 5),
                               ipu::exchange::encode_send(3, 1, 0), ipu::exchange::delay(0),
                               ipu::exchange::kRowReturnWord});
  }
  return rows;
}

std::vector<std::uint32_t> build_program(const std::vector<ExchangeRow>& rows) {
  PlanProgramBuilder builder;
  for (const ExchangeRow& row : rows) builder.append_scheduled_row(row);
  return std::move(builder).finish(static_cast<std::uint32_t>(10 * rows.size() + 10));
}

// A builder appending N rows and finishing. The cost must be linear in N: `ratio` is the time per
// row at N over the time per row at 16 rows.
void BM_BuilderAppend(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<ExchangeRow> rows = consecutive_rows(n);
  for (auto _ : state) benchmark::DoNotOptimize(build_program(rows));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));

  const std::vector<ExchangeRow> small = consecutive_rows(16);
  const double per_row =
      bench::nanoseconds_per_call([&] { benchmark::DoNotOptimize(build_program(rows)); }) / static_cast<double>(n);
  const double per_row_small = bench::nanoseconds_per_call([&] { benchmark::DoNotOptimize(build_program(small)); }) / 16.0;
  state.counters["ratio"] = per_row / per_row_small;
}
BENCHMARK(BM_BuilderAppend)->RangeMultiplier(4)->Range(16, 4096)->Complexity(benchmark::oN);

}  // namespace
