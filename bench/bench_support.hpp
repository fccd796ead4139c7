#pragma once

#include <time.h>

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

// The CPU time of the calling thread, as a clock: for work that neither waits nor sleeps, it
// leaves out the time other processes on a busy machine take.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return time_point(duration(std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec));
  }
};

// Nanoseconds per call of `fn`, timed over at least 20 ms, for baselines inside one run.
template <class Clock = std::chrono::steady_clock, class F>
double nanoseconds_per_call(F&& fn) {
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
template <class Clock = std::chrono::steady_clock, class F, class G>
double best_ratio(F&& measured, G&& baseline) {
  double best_measured = std::numeric_limits<double>::infinity();
  double best_baseline = best_measured;
  for (int round = 0; round < 5; ++round) {
    best_baseline = std::min(best_baseline, nanoseconds_per_call<Clock>(baseline));
    best_measured = std::min(best_measured, nanoseconds_per_call<Clock>(measured));
  }
  return best_measured / best_baseline;
}

}  // namespace bench
