#pragma once

#include <cstddef>

// A device run blocks every signal and never unblocks it, so a termination signal sent to it
// stays pending; each step of the run and each read of a wait looks for one here and ends the
// run through the error path that a device time-out takes. A look is one sigpending(2), not a
// call of the seam: runs without a signal do on the device exactly what they did before.
namespace ipu::driver {

// Throws DriverError::stopped when a termination signal that the run watches (one not ignored)
// is pending.
void stop_if_signalled();

// Runs of plain register writes (a configuration image, a package's configuration writes) look
// once every this many writes: a look costs as much as a few writes, and this many writes take
// well under a millisecond.
inline constexpr std::size_t kWritesPerStopLook = 256;

}  // namespace ipu::driver
