#pragma once

#include <chrono>
#include <cstdint>

#include "ipu-driver/seam.hpp"
#include "ipu-driver/stop.hpp"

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

// Calls `ready` until it returns true; true then. The deadline is taken just before the first
// call, so `ready` runs at least once, also with a zero time-out; once a call returns false at or
// after the deadline, the result is false and the caller reports the time-out. After each call
// that returns false, a pending termination signal ends the wait with DriverError::stopped.
template <class Ready>
bool poll_until(const PollPace& pace, Ready&& ready) {
  const auto deadline = seam::now() + pace.timeout;
  while (!ready()) {
    stop_if_signalled();
    if (seam::now() >= deadline) return false;
    if (pace.interval.count() != 0) seam::sleep_microseconds(static_cast<std::uint32_t>(pace.interval.count()));
  }
  return true;
}

}  // namespace ipu::driver
