#include <fmt/format.h>

#include "ipu-driver/device.hpp"
#include "ipu-driver/registers.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

// Opening attaches the device; nothing else is done to it: no initialisation, no writes.
void run(const DeviceProbe& command) {
  namespace reg = ipu::driver::reg;
  const auto device = ipu::driver::Device::open(command.device);
  const std::uint32_t ccsr = device.read_config(reg::kCcsr);
  const std::uint32_t autoloader = device.read_config(reg::kAutoloader);
  const std::uint32_t gs1 = device.read_config(reg::kGs1);
  const std::uint32_t gs2 = device.read_config(reg::kGs2);
  print_line(fmt::format("ccsr=0x{:08x} autoloader=0x{:08x} gs1={} gs2={} attach=PASS", ccsr, autoloader,
                         gs1 & 0xffff, gs2 & 0xffff));
}

}  // namespace tarvex
