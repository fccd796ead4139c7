#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipu-platform/cli.hpp"
#include "tarvex/command.hpp"

namespace tarvex {

// The command table of the program: the top-level command and its subcommands.
ipu::platform::cli::Command command_table();

// Turns what the parser matched into the parsed command; throws cli::UsageError.
Arguments extract_arguments(const ipu::platform::cli::Matches& matches);

// Either the parsed command, or a text to write (standard output or error) and an exit status.
struct CommandLine {
  std::optional<Arguments> arguments;
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// `args` excludes the program name; `environment_sdk` stands in for --sdk when it is absent
// (nullptr: unset); `colour` styles help and errors.
CommandLine parse_command_line(const std::vector<std::string>& args, const char* environment_sdk, bool colour);

// Parses the process arguments. A usage error, help or version request writes its output and
// ends the process (status 2, or 0 for help and version); otherwise the parsed command returns.
// Colour follows NO_COLOR.
Arguments parse_arguments(int argc, const char* const* argv, const char* environment_sdk);

}  // namespace tarvex
