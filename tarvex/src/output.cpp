#include "tarvex/output.hpp"

#include <string>

#include "ipu-platform/io_wait.hpp"
#include "ipu-platform/log.hpp"

namespace tarvex {

void print_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  print(buffer);
}

// Through the log records' own writer of standard output: one description for the whole run.
void print(std::string_view text) {
  if (const auto outcome = ipu::platform::log::write_standard_output(text); !outcome.ok())
    ipu::platform::throw_io_outcome(outcome);
}

}  // namespace tarvex
