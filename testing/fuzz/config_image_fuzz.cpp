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

namespace {

fuzz_seeds::Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  fuzz_seeds::Bytes image = fuzz_seeds::text_bytes(std::string_view("IPUCFG1\0", 8));
  auto put32 = [&](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(writes.size()));
  for (const auto& [offset, value] : writes) {
    put32(offset);
    put32(value);
  }
  return image;
}

}  // namespace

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
