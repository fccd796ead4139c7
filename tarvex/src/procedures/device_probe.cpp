#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const DeviceProbe&) { throw ipu::platform::Error("the device-probe subcommand is not available in this build"); }

}  // namespace tarvex
