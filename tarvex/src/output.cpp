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
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      if (error == EINTR) continue;
      throw ipu::platform::os_error(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarvex
