#pragma once

#include <algorithm>
#include <cstddef>

#include "ipu-platform/termination.hpp"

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

using ipu::platform::kBytesPerStopLook;

// Counts the bytes that a step moves in host memory (copies, fills) and looks once every
// kBytesPerStopLook of them, over any number of moves: a gigabyte copied slice by slice looks as
// often as one copied whole, and a call of many small slices does not look at each.
class StopMeter {
 public:
  // Calls `move(done, length)` for consecutive pieces that together cover `size` bytes, each
  // ending where the meter looks.
  template <class Move>
  void in_pieces(std::size_t size, Move&& move) {
    for (std::size_t done = 0; done < size;) {
      const std::size_t length = std::min(size - done, until_look_);
      move(done, length);
      done += length;
      until_look_ -= length;
      if (until_look_ == 0) {
        until_look_ = kBytesPerStopLook;
        stop_if_signalled();
      }
    }
  }

 private:
  std::size_t until_look_ = kBytesPerStopLook;
};

}  // namespace ipu::driver
