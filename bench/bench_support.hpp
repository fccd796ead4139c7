#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "ipu-platform/log.hpp"

// Helpers shared by the benchmarks.
namespace bench {

// The default filter, so INFO records are still built, with the records thrown away.
inline void discard_logs() {
  ipu::platform::log::Config config;
  config.writer = [](std::string_view) {};
  ipu::platform::log::install(std::move(config));
}

// No record is built at all.
inline void silence_logs() {
  ipu::platform::log::Config config;
  config.filter = *ipu::platform::log::Filter::parse("off");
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

// `measured` over `baseline` per call, each the best of five interleaved windows, so that a
// pause of the machine during one window does not decide the ratio.
template <class F, class G>
double best_ratio(F&& measured, G&& baseline) {
  double best_measured = std::numeric_limits<double>::infinity();
  double best_baseline = best_measured;
  for (int round = 0; round < 5; ++round) {
    best_baseline = std::min(best_baseline, nanoseconds_per_call(baseline));
    best_measured = std::min(best_measured, nanoseconds_per_call(measured));
  }
  return best_measured / best_baseline;
}

}  // namespace bench
