#include "ipu-platform/control_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using ipu::platform::append_control_escaped;
using ipu::platform::append_json_controls_escaped;
using ipu::platform::control_escaped;
using ipu::platform::name_escaped;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

bool is_control(unsigned code_point) {
  return (code_point < 0x20 && code_point != '\t') || (code_point >= 0x7f && code_point < 0xa0);
}

std::string expected_form(unsigned code_point, std::string_view as_utf8) {
  if (code_point == '\n') return "\\n";
  if (code_point == '\r') return "\\r";
  if (is_control(code_point)) return fmt::format("\\u{{{:x}}}", code_point);
  return std::string(as_utf8);
}

// Every code point up to U+00FF, in UTF-8: the C0 controls but tab, DEL and the C1 controls come
// out as escapes, every other character, tab included, as it is.
TEST(ControlEscape, EveryCodePointOfTheFirst256) {
  for (unsigned code_point = 0; code_point < 256; ++code_point) {
    const std::string text = code_point < 0x80 ? std::string(1, static_cast<char>(code_point))
                                               : std::string{static_cast<char>(0xc0 | code_point >> 6),
                                                             static_cast<char>(0x80 | (code_point & 0x3f))};
    const std::string expected = expected_form(code_point, text);
    EXPECT_EQ(control_escaped(text), expected) << code_point;
    std::string appended = "x";
    append_control_escaped(appended, text);
    EXPECT_EQ(appended, "x" + expected) << code_point;
  }
}

// A byte that is not part of valid UTF-8 is shown as U+FFFD, one for each maximal invalid
// sequence: a lone 0x9b, which a terminal reading 8-bit controls takes for a control sequence,
// included.
// Plain text is passed over eight bytes at a time: every byte value, and the sequences that start
// above ASCII, at every place of such a word come out as they do alone between plain bytes.
TEST(ControlEscape, EveryByteAtEveryPlaceOfALongText) {
  std::vector<std::string> pieces;
  for (unsigned byte = 0; byte < 256; ++byte) pieces.emplace_back(1, static_cast<char>(byte));
  for (const char* sequence : {"\xc2\x9b", "\xc2\xa0", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2", "\xe2\x82"})
    pieces.emplace_back(sequence);
  const std::string plain = "abcdefghijklmnopqrstuvwxyz{|}~ !";
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at <= 16; ++at) {
      const std::string before = plain.substr(0, at);
      const std::string after = plain.substr(at);
      EXPECT_EQ(control_escaped(before + piece + after), before + control_escaped(piece) + after)
          << at << " " << fmt::format("{:02x}", static_cast<unsigned char>(piece[0]));
      std::string json;
      append_json_controls_escaped(json, before + piece + after);
      std::string piece_json;
      append_json_controls_escaped(piece_json, piece);
      EXPECT_EQ(json, before + piece_json + after) << at;
      EXPECT_EQ(name_escaped(before + piece + after), before + name_escaped(piece) + after) << at;
    }
  }
}

TEST(ControlEscape, EveryLoneByteAboveAscii) {
  for (unsigned value = 0x80; value < 256; ++value) {
    EXPECT_EQ(control_escaped(std::string(1, static_cast<char>(value))), kReplacement) << value;
  }
  EXPECT_EQ(control_escaped("[\x9b == ]"), "[\xef\xbf\xbd == ]");
  EXPECT_EQ(control_escaped("a\xe2\x82\n\xc3(\xf0\x9f\x98\x80\xed\xa0\x80"),
            "a\xef\xbf\xbd\\n\xef\xbf\xbd(\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // Pieces escaped one by one and then joined cannot form a control character between them.
  EXPECT_EQ(control_escaped("x\xc2") + control_escaped("\x9b[2J"), "x\xef\xbf\xbd\xef\xbf\xbd[2J");
}

TEST(ControlEscape, TextStaysOneLineAndEscapingTwiceChangesNothing) {
  const std::string hostile = "x\ny=1 tiles=9\x1b]0;title\x07\x1b[2J\r\x7f\tend \xc3\xa9 \\";
  const std::string escaped = control_escaped(hostile);
  EXPECT_EQ(escaped, "x\\ny=1 tiles=9\\u{1b}]0;title\\u{7}\\u{1b}[2J\\r\\u{7f}\tend \xc3\xa9 \\");
  EXPECT_EQ(control_escaped(escaped), escaped);
  EXPECT_EQ(control_escaped(""), "");
  EXPECT_EQ(control_escaped(std::string("a\0b", 3)), "a\\u{0}b");
  // The C1 control that starts a control sequence, beside characters whose UTF-8 holds the same
  // byte (U+011B, U+1B9B) and stay as they are.
  const std::string c1 = "v\xc2\x9b" "2J\xc2\x85\xc4\x9b\xe1\xae\x9b\xc2\xa0";
  EXPECT_EQ(control_escaped(c1), "v\\u{9b}2J\\u{85}\xc4\x9b\xe1\xae\x9b\xc2\xa0");
  EXPECT_EQ(control_escaped(control_escaped(c1)), control_escaped(c1));
  // A long run of plain text around each control byte is kept whole.
  std::string grown;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    grown += "name-" + std::to_string(i) + '\x1b';
    expected += "name-" + std::to_string(i) + "\\u{1b}";
  }
  EXPECT_EQ(control_escaped(grown), expected);
}

// A name is shown so that it reads back to one name: the backslash that starts every escape is
// escaped too, so that no two names show alike.
TEST(NameEscape, EveryNameReadsBackToOne) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"v\xc2\x9b" "2Jx", "v\\u{9b}2Jx"},
      {"v\\u{9b}2Jx", "v\\\\u{9b}2Jx"},
      {"a\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb"},
      {"\\", "\\\\"},
      {"\\\\", "\\\\\\\\"},
      {"path\\to\\name-of-eight\\", "path\\\\to\\\\name-of-eight\\\\"},
      {"w\xef\xbf\xbd", "w\xef\xbf\xbd"},
      {"e\xe2\x82\xac", "e\xe2\x82\xac"},
      {"t\tx\x1b[2J\r\x7f", "t\tx\\u{1b}[2J\\r\\u{7f}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_escaped(c.name), c.shown) << c.shown;
    std::string appended = "x";
    ipu::platform::append_name_escaped(appended, c.name);
    EXPECT_EQ(appended, "x" + c.shown);
    // The report's own control escaping leaves a shown name as it is.
    EXPECT_EQ(control_escaped(c.shown), c.shown);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t j = i + 1; j < cases.size(); ++j)
      EXPECT_NE(name_escaped(cases[i].name), name_escaped(cases[j].name)) << i << " " << j;
  }
}

// JSON text keeps what the JSON library escaped and its own layout; only DEL and the C1 controls
// become JSON escapes.
TEST(JsonControlEscape, DelAndC1BecomeJsonEscapes) {
  const auto escaped = [](std::string_view json) {
    std::string out = "x";
    append_json_controls_escaped(out, json);
    return out.substr(1);
  };
  EXPECT_EQ(escaped("{\n  \"a\": \"d\x7f\\u001b\\n\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9\t\"\n}"),
            "{\n  \"a\": \"d\\u007f\\u001b\\n\\u009b2J\\u0080\\u009f\xc2\xa0\xc3\xa9\t\"\n}");
  EXPECT_EQ(escaped("\"\x9b\""), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(escaped(""), "");
}

}  // namespace
