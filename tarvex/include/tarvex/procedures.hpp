#pragma once

#include "tarvex/command.hpp"

// One procedure per subcommand. Each prints its own result lines and throws the first error.
namespace tarvex {

void run(const KernelCompile& command);
void run(const ObjectInspect& command);
void run(const ObjectLink& command);
void run(const ExchangePlan& command);
void run(const EncoderPlan& command);
void run(const EncoderReference& command);
void run(const PackageInspect& command);
void run(const PackageExtractTile& command);
void run(const PackageImportIpuimg& command);
void run(const PackageElfDirectory& command);
void run(const DeviceProbe& command);
void run(const Load& command);
void run(const RunDiagnostic& command);
void run(const RunOutput& command);
void run(const HostRun& command);

}  // namespace tarvex
