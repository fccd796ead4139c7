#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const RunOutput&) { throw ipu::platform::Error("the run-output subcommand is not available in this build"); }

void run(const HostRun&) { throw ipu::platform::Error("the host-run subcommand is not available in this build"); }

}  // namespace tarvex
