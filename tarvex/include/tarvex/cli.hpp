#pragma once

#include "tarvex/command.hpp"

namespace tarvex {

// Parses the process arguments. A usage error, help or version request writes its output and
// ends the process (status 2, or 0 for help and version); otherwise the parsed command returns.
// `environment_sdk` stands in for --sdk when it is absent (nullptr: unset).
Arguments parse_arguments(int argc, const char* const* argv, const char* environment_sdk);

}  // namespace tarvex
