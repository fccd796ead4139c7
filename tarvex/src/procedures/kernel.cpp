#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const KernelCompile&) { throw ipu::platform::Error("the kernel-compile subcommand is not available in this build"); }

void run(const ObjectInspect&) { throw ipu::platform::Error("the object-inspect subcommand is not available in this build"); }

void run(const ObjectLink&) { throw ipu::platform::Error("the object-link subcommand is not available in this build"); }

}  // namespace tarvex
