#include "ipu-platform/error.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "ipu-platform/control_escape.hpp"

namespace ipu::platform {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text it chose, which may not be `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

Error os_error(int error_number) { return Error(os_error_text(error_number)); }

void throw_os_error(int error_number) { throw Error(os_error_text(error_number)); }

namespace {

// A message's own line breaks are kept, under the prefix; every other control byte is escaped,
// so that text quoted from input cannot steer the terminal.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view rest_prefix) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    append_control_escaped(out, text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    out += rest_prefix;
    start = end + 1;
  }
}

}  // namespace

std::string format_report(const Error& error) {
  std::string out;
  append_indented(out, error.message(), "Error: ", "");
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += '\n';
      if (causes.size() == 1) {
        append_indented(out, causes[i]->message(), "    ", "    ");
      } else {
        append_indented(out, causes[i]->message(), fmt::format("{:>5}: ", i), "       ");
      }
    }
  }
  out += '\n';
  return out;
}

std::string format_report(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return format_report(*e);
  return "Error: " + control_escaped(error.what()) + "\n";
}

}  // namespace ipu::platform
