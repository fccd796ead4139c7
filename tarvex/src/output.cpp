#include "tarvex/output.hpp"

#include <unistd.h>

#include <string>

#include "ipu-platform/io_wait.hpp"

namespace tarvex {

void print_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  print(buffer);
}

void print(std::string_view text) {
  if (const auto outcome = ipu::platform::write_fully(STDOUT_FILENO, text); !outcome.ok())
    ipu::platform::throw_io_outcome(outcome);
}

}  // namespace tarvex
