/*
 * Supplies the polling helpers' monotonic clock and sleep by forwarding to the seam functions.
 */
#include "ipu-driver/poll.hpp"

#include <cstdint>

#include "ipu-driver/seam.hpp"

namespace ipu::driver::poll_detail {

std::chrono::nanoseconds monotonic_now() { return seam::now(); }

void sleep(std::chrono::microseconds interval) { seam::sleep_microseconds(static_cast<std::uint32_t>(interval.count())); }

}  // namespace ipu::driver::poll_detail
