#pragma once

#include <chrono>

// Every wait on the device polls a register or a tile's state against a deadline on the monotonic
// clock; this is the one loop that does it.
namespace ipu::driver {

// How long a wait may last, and how long it sleeps between two reads (zero: it spins).
struct PollPace {
  std::chrono::nanoseconds timeout;
  std::chrono::microseconds interval;
};

// The sleep of every wait that sleeps.
inline constexpr std::chrono::microseconds kPollInterval{100};

namespace poll_detail {
std::chrono::nanoseconds monotonic_now();
void sleep(std::chrono::microseconds interval);
}  // namespace poll_detail

// Calls `ready` until it returns true; true then. The deadline is taken just before the first
// call, so `ready` runs at least once, also with a zero time-out; once a call returns false at or
// after the deadline, the result is false and the caller reports the time-out.
template <class Ready>
bool poll_until(const PollPace& pace, Ready&& ready) {
  const auto deadline = poll_detail::monotonic_now() + pace.timeout;
  while (!ready()) {
    if (poll_detail::monotonic_now() >= deadline) return false;
    if (pace.interval.count() != 0) poll_detail::sleep(pace.interval);
  }
  return true;
}

}  // namespace ipu::driver
