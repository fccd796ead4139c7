/*
 * The run-diagnostic subcommand always fails at once with an error.
 */
#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const RunDiagnostic&) { throw ipu::platform::Error("the run-diagnostic subcommand is not available in this build"); }

}  // namespace tarvex
