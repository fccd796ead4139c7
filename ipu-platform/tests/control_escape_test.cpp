#include "ipu-platform/control_escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace {

using ipu::platform::append_control_escape;
using ipu::platform::control_escaped;

bool is_control(unsigned value) { return (value < 0x20 && value != '\t') || value == 0x7f; }

std::string expected_form(unsigned value) {
  if (value == '\n') return "\\n";
  if (value == '\r') return "\\r";
  if (is_control(value)) return fmt::format("\\u{{{:x}}}", value);
  return std::string(1, static_cast<char>(value));
}

// Every byte value: C0 controls but tab, and DEL, come out as escapes; every other byte, tab and
// the bytes of UTF-8 sequences included, as it is.
TEST(ControlEscape, EveryByteValue) {
  for (unsigned value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const std::string text(1, c);
    const bool control = is_control(value);
    const std::string expected = expected_form(value);
    EXPECT_EQ(control_escaped(text), expected) << value;
    std::string appended = "x";
    EXPECT_EQ(append_control_escape(appended, c), control) << value;
    EXPECT_EQ(appended, control ? "x" + expected : "x") << value;
  }
}

TEST(ControlEscape, TextStaysOneLineAndEscapingTwiceChangesNothing) {
  const std::string hostile = "x\ny=1 tiles=9\x1b]0;title\x07\x1b[2J\r\x7f\tend \xc3\xa9 \\";
  const std::string escaped = control_escaped(hostile);
  EXPECT_EQ(escaped, "x\\ny=1 tiles=9\\u{1b}]0;title\\u{7}\\u{1b}[2J\\r\\u{7f}\tend \xc3\xa9 \\");
  EXPECT_EQ(control_escaped(escaped), escaped);
  EXPECT_EQ(control_escaped(""), "");
  EXPECT_EQ(control_escaped(std::string("a\0b", 3)), "a\\u{0}b");
  // A long run of plain text around each control byte is kept whole.
  std::string grown;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    grown += "name-" + std::to_string(i) + '\x1b';
    expected += "name-" + std::to_string(i) + "\\u{1b}";
  }
  EXPECT_EQ(control_escaped(grown), expected);
}

}  // namespace
