#include "ipu-platform/control_escape.hpp"

#include <iterator>

#include <fmt/format.h>

namespace ipu::platform {

namespace {

bool is_escaped(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

}  // namespace

bool append_control_escape(std::string& out, char c) {
  if (!is_escaped(c)) return false;
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      break;
  }
  return true;
}

void append_control_escaped(std::string& out, std::string_view text) {
  // Runs of plain bytes are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_escaped(text[i])) continue;
    out.append(text.substr(plain, i - plain));
    append_control_escape(out, text[i]);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string control_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_control_escaped(out, text);
  return out;
}

}  // namespace ipu::platform
