#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "tarvex/manifest.hpp"
#include "testing/quiet_logs.hpp"

namespace {

// `calls` calls, then one slice line per call naming the last call: the look-up of a call by
// name must not grow with the number of calls.
std::string manifest_with_slices(std::size_t calls) {
  std::string text = "IPU-HOST-EXCHANGE 1\npage 0 4096\n";
  for (std::size_t i = 0; i < calls; ++i) text += "call c" + std::to_string(100000 + i) + " 1 1\n";
  // Not a literal + std::string, on which g++ 12 at -O3 warns falsely (-Wrestrict).
  const std::string last = fmt::format("c{}", 100000 + calls - 1);
  for (std::size_t i = 0; i < calls; ++i) text += "input " + last + " 0 0 0 4\n";
  return text;
}

// The same lines with the slices replaced by lines of the same length that need no look-up.
std::string manifest_without_slices(std::size_t calls) {
  std::string text = "IPU-HOST-EXCHANGE 1\npage 0 4096\n";
  for (std::size_t i = 0; i < calls; ++i) text += "call c" + std::to_string(100000 + i) + " 1 1\n";
  for (std::size_t i = 0; i < calls; ++i) text += "page 0   4096   # padding\n";
  return text;
}

// ratio = parse time with 20000 slice look-ups over the parse time of as many plain lines;
// about 1 when a look-up costs about as much as parsing a line, thousands when it scans.
void BM_ManifestSliceLookup(benchmark::State& state) {
  testing_support::quiet_logs();
  const std::size_t calls = 20000;
  const std::string with = manifest_with_slices(calls);
  const std::string without = manifest_without_slices(calls);
  for (auto _ : state) benchmark::DoNotOptimize(tarvex::parse_host_manifest(with));
  state.counters["ratio"] = bench::best_ratio([&] { benchmark::DoNotOptimize(tarvex::parse_host_manifest(with)); },
                                              [&] { benchmark::DoNotOptimize(tarvex::parse_host_manifest(without)); });
}
BENCHMARK(BM_ManifestSliceLookup)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
