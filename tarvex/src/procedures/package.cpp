#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const PackageInspect&) { throw ipu::platform::Error("the package-inspect subcommand is not available in this build"); }

void run(const PackageExtractTile&) { throw ipu::platform::Error("the package-extract-tile subcommand is not available in this build"); }

void run(const PackageImportIpuimg&) { throw ipu::platform::Error("the package-import-ipuimg subcommand is not available in this build"); }

void run(const PackageElfDirectory&) { throw ipu::platform::Error("the package-elf-directory subcommand is not available in this build"); }

}  // namespace tarvex
