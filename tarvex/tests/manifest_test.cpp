/*
 * Exercises tarvex::parse_host_manifest, which turns line-based host exchange text into an
 * ipu::package::HostExchange or throws an ipu::platform::Error. One full manifest is compared
 * against an exchange built by hand. A table of grammar and number cases then expects either an
 * exact exchange or an exact error text for each row. Further tests cover a call list that grows
 * while slice lines refer back to repeated names, every prefix and many single-byte corruptions of
 * a good manifest, and, where the heap peak can be measured, two sizes of a large manifest.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "ipu-platform/error.hpp"
#include "tarvex/manifest.hpp"
#include "testing/amplification.hpp"
#include "testing/hostile_inputs.hpp"

namespace {

using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostPage;
using ipu::package::HostSlice;
using tarvex::parse_host_manifest;

// The parser's message for `text`, or "no error" when it accepts it.
std::string parse_outcome(const std::string& text) {
  // Any exception other than ipu::platform::Error escapes this helper and fails the calling test,
  // so every refusal the tables check must come through the platform's error type.
  try {
    parse_host_manifest(text);
  } catch (const ipu::platform::Error& e) {
    // Each parser error must stand alone, with no chained cause, so what() is the whole text the
    // tables compare.
    EXPECT_EQ(e.cause(), nullptr) << text;
    return e.what();
  }
  // Acceptance maps to a string no error message equals, so an unexpected success shows up as a
  // plain mismatch.
  return "no error";
}

// Starts from a default-constructed exchange and lets the caller's lambda set only the fields a
// case expects, so each row names just what differs from an empty manifest.
HostExchange with(auto change) {
  HostExchange e;
  change(e);
  return e;
}

// Page 3's size is written as +8192 and still reads as 8192. A repeated attach keeps every
// occurrence in file order. The output size 18446744073709551615, the largest 64-bit value, is
// accepted.
TEST(HostManifest, FullManifest) {
  const std::string text =
      "# host exchange of the encoder\n"
      "IPU-HOST-EXCHANGE 1\n"
      "\n"
      "startup-mark 7\n"
      "page 0 4096\n"
      "page 3 +8192   # a second page\n"
      "attach 3\n"
      "attach 0\n"
      "attach 3\n"
      "command 0 64\n"
      "call matmul 17 2\n"
      "call gelu 18 1\n"
      "input matmul 3 0 0 128\n"
      "input matmul 3 128 128 128\n"
      "output matmul 0 256 0 64\n"
      "output gelu 0 512 0 18446744073709551615\n";
  HostExchange expected;
  expected.startup_mark = 7;
  expected.pages = {HostPage{0, 4096}, HostPage{3, 8192}};
  expected.attach_order = {3, 0, 3};
  expected.command_page = 0;
  expected.command_offset = 64;
  // Slices land on the call they name, not on the call just above them: matmul gets both input
  // lines and one output, while gelu gets only the last output line.
  expected.calls = {
      HostCall{.name = "matmul", .command = 17, .phases = 2,
               .inputs = {HostSlice{3, 0, 0, 128}, HostSlice{3, 128, 128, 128}},
               .outputs = {HostSlice{0, 256, 0, 64}}},
      HostCall{.name = "gelu", .command = 18, .phases = 1, .inputs = {},
               .outputs = {HostSlice{0, 512, 0, 18446744073709551615ull}}},
  };
  EXPECT_EQ(parse_host_manifest(text), expected);
}

// One table row: the variant holds either the exchange a parse must return or the exact text it
// must fail with.
struct Case {
  std::string name;
  std::string text;
  std::variant<HostExchange, std::string> result;  // the exchange, or the error's text
};

TEST(HostManifest, Grammar) {
  const std::string h = "IPU-HOST-EXCHANGE 1\n";
  // A directive error quotes the trimmed line with its number, and the numbering counts blank and
  // comment lines. A number error carries no line prefix at all. '#' cuts a line even inside a
  // token, so 9#1 reads as 9. A slice naming an undeclared call is reported before its operands
  // are read as numbers.
  const std::vector<Case> cases{
      // Header, blank lines and comments.
      {"empty", "", "empty host manifest"},
      {"blank and comment lines only", "\n  \t\n# IPU-HOST-EXCHANGE 1\n\r\n", "empty host manifest"},
      {"header alone", "IPU-HOST-EXCHANGE 1", HostExchange{}},
      {"header with comment and extra blanks", " IPU-HOST-EXCHANGE \t  1 # version\n", HostExchange{}},
      {"header with CRLF", "IPU-HOST-EXCHANGE 1\r\nstartup-mark 5\r\n", with([](auto& e) { e.startup_mark = 5; })},
      {"header with third token", "IPU-HOST-EXCHANGE 1 x\n", "host manifest line 1: IPU-HOST-EXCHANGE 1 x"},
      {"lower-case header", "ipu-host-exchange 1\n", "host manifest line 1: ipu-host-exchange 1"},
      {"version 2", "IPU-HOST-EXCHANGE 2\n", "host manifest line 1: IPU-HOST-EXCHANGE 2"},
      {"version +1", "IPU-HOST-EXCHANGE +1\n", "host manifest line 1: IPU-HOST-EXCHANGE +1"},
      {"directive before the header", "# c\n\n  page 0 4\nIPU-HOST-EXCHANGE 1\n", "host manifest line 3: page 0 4"},
      {"second header", h + "IPU-HOST-EXCHANGE 1\n", "host manifest line 2: IPU-HOST-EXCHANGE 1"},
      {"comment inside a token", h + "startup-mark 9#1\n", with([](auto& e) { e.startup_mark = 9; })},
      // Unicode white space separates and trims; the line text keeps inner runs as written.
      {"unicode white space", "\u3000IPU-HOST-EXCHANGE\u00a01\u2003\npage\u20280\u0085 16\u202f\n",
       with([](auto& e) { e.pages = {HostPage{0, 16}}; })},
      {"line error keeps inner white space", h + "  bogus \t x\u00a0 y  \n",
       "host manifest line 2: bogus \t x\u00a0 y"},
      {"vertical tab and form feed", h + "\vattach\f4\n", with([](auto& e) { e.attach_order = {4}; })},
      {"bare carriage return splits tokens", h + "attach\r4\n", with([](auto& e) { e.attach_order = {4}; })},
      // Directives and their operand counts.
      {"later startup-mark wins", h + "startup-mark 1\nstartup-mark 2\n", with([](auto& e) { e.startup_mark = 2; })},
      {"later command wins both", h + "command 1 8\ncommand 2 16\n",
       with([](auto& e) { e.command_page = 2, e.command_offset = 16; })},
      {"pages and attaches in file order", h + "attach 5\npage 5 1\nattach 2\npage 2 3\n",
       with([](auto& e) { e.attach_order = {5, 2}, e.pages = {HostPage{5, 1}, HostPage{2, 3}}; })},
      {"duplicate call names keep both; slices go to the first",
       h + "call a 1 1\ncall a 2 2\noutput a 0 0 0 4\n", with([](auto& e) {
         e.calls = {HostCall{.name = "a", .command = 1, .phases = 1, .inputs = {}, .outputs = {HostSlice{0, 0, 0, 4}}},
                    HostCall{.name = "a", .command = 2, .phases = 2, .inputs = {}, .outputs = {}}};
       })},
      {"call names are any token, compared exactly", h + "call Run-1! 0 0\ninput run-1! 0 0 0 0\n",
       "host manifest line 3: input run-1! 0 0 0 0"},
      {"unknown directive", h + "pages 0 4\n", "host manifest line 2: pages 0 4"},
      {"directives are case-sensitive", h + "Attach 1\n", "host manifest line 2: Attach 1"},
      {"too few operands", h + "page 0\n", "host manifest line 2: page 0"},
      {"too many operands", h + "startup-mark 1 2\n", "host manifest line 2: startup-mark 1 2"},
      {"many tokens", h + "input a 1 2 3 4 5 6 7 8\n", "host manifest line 2: input a 1 2 3 4 5 6 7 8"},
      {"input before its call", h + "input c 0 0 0 4\ncall c 1 1\n", "host manifest line 2: input c 0 0 0 4"},
      {"undeclared call beats a bad number", h + "output nope x 0 0 4\n", "host manifest line 2: output nope x 0 0 4"},
      {"comment cuts a call name", h + "call a#b 1 1\n", "host manifest line 2: call a"},
      {"line numbers count every line", h + "\n# c\n\r\n   \nnope\n", "host manifest line 6: nope"},
      {"last line without a line feed", h + "\nnope", "host manifest line 3: nope"},
      {"line error drops the carriage return", h + "bogus  x\r\n", "host manifest line 2: bogus  x"},
      // Numbers.
      {"u32 maximum", h + "startup-mark 4294967295\n", with([](auto& e) { e.startup_mark = 4294967295u; })},
      {"u32 overflow", h + "startup-mark 4294967296\n", "number too large to fit in target type"},
      {"u64 overflow", h + "page 0 18446744073709551616\n", "number too large to fit in target type"},
      {"hexadecimal", h + "page 0 0x1000\n", "invalid digit found in string"},
      {"negative", h + "page 0 -4\n", "invalid digit found in string"},
      {"lone plus", h + "attach +\n", "invalid digit found in string"},
      {"two pluses", h + "attach ++1\n", "invalid digit found in string"},
      {"leading zeros", h + "attach 0007\n", with([](auto& e) { e.attach_order = {7}; })},
      {"first bad operand decides", h + "page 99999999999 x\n", "number too large to fit in target type"},
      {"left to right", h + "call c 1 1\ninput c 1 x 99999999999999999999 0\n", "invalid digit found in string"},
      {"overflow before a bad digit", h + "attach 99999999999x\n", "number too large to fit in target type"},
      {"unicode digit", h + "attach \u0661\n", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    if (const auto* expected = std::get_if<HostExchange>(&c.result)) {
      try {
        EXPECT_EQ(parse_host_manifest(c.text), *expected) << c.name;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
    } else {
      // Error rows go through parse_outcome, so a row that parses fails with the text no error.
      EXPECT_EQ(parse_outcome(c.text), std::get<std::string>(c.result)) << c.name;
    }
  }
}

// Slices find their call by name among many calls, some of them sharing a name, while the
// call list grows between slice lines.
TEST(HostManifest, SlicesFindTheFirstCallOfTheirNameAmongMany) {
  // Names repeat every 200 calls, so for i below 100, calls i and i + 200 share the name ci. Each
  // input line directly follows its call line. The slice of call 250 is therefore parsed after 251
  // calls exist, yet must still go to call 50, the first c50.
  std::string text = "IPU-HOST-EXCHANGE 1\n";
  for (int i = 0; i < 300; ++i) {
    text += "call c" + std::to_string(i % 200) + " " + std::to_string(i) + " 1\n";
    text += "input c" + std::to_string(i % 200) + " 0 " + std::to_string(i) + " 0 4\n";
  }
  const HostExchange exchange = parse_host_manifest(text);
  ASSERT_EQ(exchange.calls.size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) {
    const HostCall& call = exchange.calls[i];
    EXPECT_EQ(call.command, i);
    if (i < 200) {
      // Call i also takes the slice of the later call of the same name.
      std::vector<HostSlice> expected{HostSlice{0, i, 0, 4}};
      // Only c0 to c99 come round twice: call 30 gets slices 30 and 230, call 150 only slice 150,
      // and calls 200 to 299 none.
      if (i < 100) expected.push_back(HostSlice{0, i + 200, 0, 4});
      EXPECT_EQ(call.inputs, expected) << i;
    } else {
      EXPECT_TRUE(call.inputs.empty()) << i;
    }
  }
}

// Every prefix of a good manifest, from empty to whole, must end in one of the listed outcomes.
// The number-overflow text is not among them. A line error is recognized by its prefix alone.
TEST(HostManifest, CorruptedTextNeverCrashes) {
  const std::string good =
      "IPU-HOST-EXCHANGE 1\nstartup-mark 3\npage 0 4096\nattach 0\ncommand 0 0\ncall a 1 2\n"
      "input a 0 8 0 16\noutput a 0 24 0 16\n";
  for (std::size_t size = 0; size <= good.size(); ++size) {
    std::string message = parse_outcome(good.substr(0, size));
    EXPECT_TRUE(message == "no error" || message.starts_with("host manifest line ") ||
                message == "empty host manifest" || message == "invalid digit found in string")
        << size << ": " << message;
  }
  // Stray bytes, including ones that are not UTF-8, are ordinary token characters.
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Each position is replaced in turn by each of eight bytes, among them NUL and bytes that are
    // not valid UTF-8. The outcome is discarded: the parse need only return or throw the platform
    // error.
    for (char c : {'\0', '\xff', '\xc3', '#', ' ', '\n', 'x', '9'}) {
      std::string bad = good;
      bad[at] = c;
      (void)parse_outcome(bad);
    }
  }
}

// Calls of distinct names, each with its slices, at two sizes: the parser's peak heap follows the
// text.
TEST(HostManifest, PeakHeapFollowsTheText) {
#ifndef HEAP_PEAK_MEASURED
  // Without HEAP_PEAK_MEASURED the peak cannot be read, so the test is skipped rather than passed.
  GTEST_SKIP() << "needs the sanitizer allocator's hooks";
#else
  // Both sizes of the generated manifest are parsed through parse_outcome and must end in no
  // error.
  testing_support::expect_peak_follows_input(testing_support::many_calls_manifest, parse_outcome, 20'000, 80'000,
                                             "no error");
#endif
}

}  // namespace
