/*
 * Throws DriverError::stopped with the pending termination signal's number; a signal of 0 means
 * none is pending and nothing happens.
 */
#include "ipu-driver/stop.hpp"

#include "ipu-driver/error.hpp"
#include "ipu-platform/termination.hpp"

namespace ipu::driver {

void stop_if_signalled() {
  if (const int signal = ipu::platform::pending_termination_signal(); signal != 0) throw DriverError::stopped(signal);
}

}  // namespace ipu::driver
