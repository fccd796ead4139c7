#include "ipu-platform/control_escape.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "ipu-platform/utf8.hpp"

namespace ipu::platform {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// What a form escapes besides DEL and the C1 controls.
struct Form {
  bool c0 = false;         // the C0 controls but tab
  bool backslash = false;  // the backslash, so that an escape written in the text reads back as text
};
constexpr Form kControls{.c0 = true};
constexpr Form kNames{.c0 = true, .backslash = true};
constexpr Form kJson{};

// Whether the eight bytes at `at` are all printable ASCII (0x20 to 0x7e), and none a backslash
// where `backslash`, tested together: a byte below 0x20 sets its high bit in `below`, one above
// 0x7e in `above`, a backslash in `escapes`. Most text is such bytes, and long names are scanned
// for every place they are shown.
bool plain_word(const char* at, bool backslash) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  const std::uint64_t below = (word - 0x20 * kOnes) & ~word & kHighBits;
  const std::uint64_t above = ((word + kOnes) | word) & kHighBits;
  std::uint64_t escapes = 0;
  if (backslash) {
    const std::uint64_t zero_at_backslash = word ^ ('\\' * kOnes);
    escapes = (zero_at_backslash - kOnes) & ~zero_at_backslash & kHighBits;
  }
  return (below | above | escapes) == 0;
}

// Copies `text` to `out` as UTF-8, handing each character that `form` escapes to `escape` and
// writing U+FFFD for each maximal invalid sequence. Runs of plain text are copied whole.
template <class Escape>
void escape_controls(std::string& out, std::string_view text, Form form, Escape escape) {
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8 && plain_word(text.data() + i, form.backslash)) {
      i += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f && !(form.backslash && byte == '\\')) {
      ++i;
      continue;
    }
    std::size_t invalid = 1;
    const std::size_t length = byte < 0x80 ? 1 : utf8_sequence_length(text, i, invalid);
    unsigned code_point = byte;
    bool control = false;
    if (length == 1) {
      control = byte == 0x7f || byte == '\\' || (form.c0 && byte != '\t');
    } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C2 80 to C2 9F: the second byte is the code point.
      code_point = static_cast<unsigned char>(text[i + 1]);
      control = true;
    }
    if (length != 0 && !control) {
      i += length;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    if (length == 0) {
      out += kReplacement;
      i += invalid;
    } else {
      escape(out, code_point);
      i += length;
    }
    plain = i;
  }
  out.append(text.substr(plain));
}

// The escapes of a control character and of the backslash in shown text.
void append_text_escape(std::string& to, unsigned code_point) {
  switch (code_point) {
    case '\n': to += "\\n"; break;
    case '\r': to += "\\r"; break;
    case '\\': to += "\\\\"; break;
    default: fmt::format_to(std::back_inserter(to), "\\u{{{:x}}}", code_point); break;
  }
}

}  // namespace

void append_control_escaped(std::string& out, std::string_view text) {
  escape_controls(out, text, kControls, append_text_escape);
}

std::string control_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_control_escaped(out, text);
  return out;
}

void append_name_escaped(std::string& out, std::string_view text) { escape_controls(out, text, kNames, append_text_escape); }

std::string name_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_name_escaped(out, text);
  return out;
}

void append_json_controls_escaped(std::string& out, std::string_view json) {
  escape_controls(out, json, kJson, [](std::string& to, unsigned code_point) {
    fmt::format_to(std::back_inserter(to), "\\u{:04x}", code_point);
  });
}

}  // namespace ipu::platform
