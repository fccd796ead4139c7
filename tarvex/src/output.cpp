#include "tarvex/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "ipu-platform/error.hpp"

namespace tarvex {

void print_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  print(buffer);
}

void print(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    const int error = n < 0 ? errno : EIO;
    if (n < 0 && error == EINTR) continue;
    if (n <= 0) ipu::platform::throw_os_error(error);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarvex
