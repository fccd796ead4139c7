#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "ipu-driver/device.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-sim/simulator.hpp"
#include "quiet_logs.hpp"

// Any bytes replayed on a fresh simulated device: applied or refused, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing_support::sim::reset();
  try {
    const ipu::driver::Device device = ipu::driver::Device::open("/dev/ipu0");
    device.replay_configuration(std::span(data, size));
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
