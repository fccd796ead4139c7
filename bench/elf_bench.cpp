/*
 * Benchmarks linking, parsing and inspecting ELF objects made with ElfBuilder. `chain` builds, and
 * caches per (objects, relocations), a list of objects joined by undefined references to the next
 * object's function. BM_Link times linking that chain over a grid of sizes, and BM_LinkLinearity
 * compares the cost per relocation at the largest size with that of a small chain in the same run.
 * `large_object` builds one 4 MiB object once, which BM_ParseLargeObject and BM_InspectLargeObject
 * then read.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu-elf/inspect.hpp"
#include "ipu-elf/link.hpp"
#include "ipu-platform/elf.hpp"
#include "ipu-platform/log.hpp"
#include "testing/elf_builder.hpp"
#include "bench_support.hpp"
#include "testing/quiet_logs.hpp"

namespace {

namespace elf = ipu::platform::elf;
using testing_support::ElfBuilder;
using Bytes = std::vector<std::uint8_t>;

// Object i defines f{i} in .text and g{i} in .data; its text holds `relocations` words, each
// relocated against f{i+1} (undefined here: resolved across objects, so every object is
// reachable from f0), g{i} or its own section, round robin.
// Names through fmt: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + std::string.
Bytes chain_object(int index, int objects, int relocations) {
  ElfBuilder b;
  const auto text = b.add_text(".text", Bytes(static_cast<std::size_t>(relocations) * 4, 0));
  const auto data = b.add_data(".data", Bytes(16, 0));
  b.add_function(fmt::format("f{}", index), text);
  const auto g = b.add_object(fmt::format("g{}", index), data);
  const auto section = b.add_symbol({.name = "", .type = elf::kSymbolSection, .section = text});
  // Only the last object (index + 1 == objects) has no f{index+1} to reference, so its chain ends
  // at its own section.
  const std::uint32_t next = index + 1 < objects ? b.add_undefined(fmt::format("f{}", index + 1)) : section;
  const std::uint32_t targets[3] = {next, g, section};
  // Round robin by r % 3: with 10 relocations, 4 go to `next` (r = 0, 3, 6, 9), 3 to g and 3 to
  // the section.
  for (int r = 0; r < relocations; ++r)
    b.add_rela(text, {.offset = static_cast<std::uint64_t>(r) * 4, .type = 4, .symbol = targets[r % 3], .addend = 4});
  return b.build().bytes;
}

const std::vector<Bytes>& chain(int objects, int relocations) {
  // The 1000 x 1000 chain is built once here and shared by BM_Link and BM_LinkLinearity;
  // references returned from the map stay valid as later keys are added.
  static std::map<std::pair<int, int>, std::vector<Bytes>> cache;
  auto& entry = cache[{objects, relocations}];
  // An empty entry was just created by operator[], so it is filled on the first request for this
  // key only.
  if (entry.empty())
    for (int i = 0; i < objects; ++i) entry.push_back(chain_object(i, objects, relocations));
  return entry;
}

std::vector<std::span<const std::uint8_t>> spans(const std::vector<Bytes>& objects) {
  // Views into `objects`, which must outlive them; the cached vectors do.
  return {objects.begin(), objects.end()};
}

ipu::elf::LinkOptions chain_options() {
  ipu::elf::LinkOptions options;
  options.image_base = 0x4c000;
  // With f0 as the entry, every object is reachable through its f{i+1} reference.
  options.entry_symbol = "f0";
  return options;
}

// Linking N objects of R relocations each: the cost must grow linearly in N * R.
void BM_Link(benchmark::State& state) {
  testing_support::quiet_logs();
  const auto& objects = chain(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto views = spans(objects);
  const auto options = chain_options();
  for (auto _ : state) benchmark::DoNotOptimize(ipu::elf::link(views, options));
  const auto relocations = state.range(0) * state.range(1);
  state.SetComplexityN(relocations);
  state.counters["relocations"] = static_cast<double>(relocations);
  // Relocations times iterations over elapsed seconds, inverted: the time per relocation.
  state.counters["ns_per_relocation"] = benchmark::Counter(
      static_cast<double>(relocations), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Link)
    ->ArgsProduct({{1, 10, 100, 1000}, {10, 100, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Target: linear in relocations. ratio = cost per relocation of 1000 objects x 1000
// relocations over that of the 10 x 100 baseline, both measured here; about 1 when linear.
void BM_LinkLinearity(benchmark::State& state) {
  testing_support::quiet_logs();
  using Clock = std::chrono::steady_clock;
  const auto& small = chain(10, 100);
  const auto& large = chain(1000, 1000);
  const auto small_views = spans(small);
  const auto large_views = spans(large);
  const auto options = chain_options();
  // The mean seconds per relocation over `rounds` back-to-back links.
  auto per_relocation = [&](const std::vector<std::span<const std::uint8_t>>& views, double relocations, int rounds) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(ipu::elf::link(views, options));
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds / relocations;
  };
  double baseline = 0;
  double measured = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // 50 links of 1,000 relocations each against one link of 1,000,000, so both windows cover a
    // similar amount of work.
    baseline += per_relocation(small_views, 10.0 * 100, 50);
    measured += per_relocation(large_views, 1000.0 * 1000, 1);
    ++rounds;
  }
  // Each sum gains one term per iteration, so their quotient is the quotient of the means; the
  // counters below divide by `rounds` and scale to nanoseconds.
  state.counters["ratio"] = measured / baseline;
  state.counters["baseline_ns_per_relocation"] = baseline / static_cast<double>(rounds) * 1e9;
  state.counters["ns_per_relocation"] = measured / static_cast<double>(rounds) * 1e9;
}
BENCHMARK(BM_LinkLinearity)->Unit(benchmark::kMillisecond)->Iterations(3);

// A multi-MiB object: 4 MiB of text, 100k symbols and 100k relocations.
const Bytes& large_object() {
  static const Bytes bytes = [] {
    ElfBuilder b;
    // Function i sits at offset i * 40, so the 100,000 functions end before 4,000,000, inside the
    // 4 MiB (4,194,304 bytes) of text.
    const auto text = b.add_text(".text", Bytes(4 << 20, 0x11));
    for (int i = 0; i < 100000; ++i) {
      const auto symbol = b.add_function("function_" + std::to_string(i), text, static_cast<std::uint64_t>(i) * 40);
      b.add_rela(text, {.offset = static_cast<std::uint64_t>(i) * 40, .type = 4, .symbol = symbol});
    }
    return b.build().bytes;
  }();
  return bytes;
}

void BM_ParseLargeObject(benchmark::State& state) {
  const Bytes& bytes = large_object();
  for (auto _ : state) {
    const auto object = elf::Object::parse(bytes);
    std::size_t relocations = 0;
    // The walk over section 1's relocations yields a count, so it has a result that DoNotOptimize
    // keeps.
    for (const auto& relocation : object.relocations(1)) relocations += relocation.offset != 0;
    benchmark::DoNotOptimize(relocations);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseLargeObject)->Unit(benchmark::kMillisecond);

void BM_InspectLargeObject(benchmark::State& state) {
  const Bytes& bytes = large_object();
  for (auto _ : state) benchmark::DoNotOptimize(ipu::elf::inspect_object(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_InspectLargeObject)->Unit(benchmark::kMillisecond);

}  // namespace
