#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-sim/simulator.hpp"
#include "quiet_logs.hpp"
#include "testing/shared_bytes.hpp"

using testing_support::configuration_image;

std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {configuration_image({}), configuration_image({{0x3044, 0x800}}),
          configuration_image({{0x2000, 1}, {0x2068, 0xdeadbeef}, {0x302c, 0x12345}, {0x3030, 7}})};
}

// A count that claims 32 GiB of writes in a file of 12 bytes, and in one that holds 65,536.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  fuzz_seeds::Bytes image = configuration_image({});
  std::fill(image.end() - 4, image.end(), 0xff);
  return {image, testing_support::overclaiming_configuration(65536)};
}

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
