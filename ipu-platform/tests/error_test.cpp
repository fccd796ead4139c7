/*
 * Checks the text format_report gives for an error and its causes: the message after "Error: ",
 * then a "Caused by:" block indented four spaces, unnumbered for one cause and numbered from 0 for
 * more. Control bytes in any message are escaped, and a plain std::exception shows its own text.
 * context keeps a cause's own type, and OS errors read as the description, then "(os error N)".
 */
#include "ipu-platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

using ipu::platform::Error;
using ipu::platform::format_report;

struct KindError : Error {
  using Error::Error;
  int kind = 7;
};

TEST(ErrorReport, WithoutCause) { EXPECT_EQ(format_report(Error("device not found")), "Error: device not found\n"); }

TEST(ErrorReport, OneCauseOverTwoLines) {
  Error e("read a.o", Error("first line\nsecond line"));
  EXPECT_EQ(format_report(e), "Error: read a.o\n\nCaused by:\n    first line\n    second line\n");
}

TEST(ErrorReport, TwoCausesAreNumbered) {
  // A numbered cause's later lines are indented seven spaces, under the text that follows "0: ".
  Error e("top", Error("middle\nmore", Error("bottom")));
  EXPECT_EQ(format_report(e), "Error: top\n\nCaused by:\n    0: middle\n       more\n    1: bottom\n");
}

TEST(ErrorReport, ElevenCausesRightAlignNumbers) {
  Error chain("cause 10");
  // Wraps from the inside out, so cause 0 comes first under "top" and cause 10 last: 11 causes in
  // all.
  for (int i = 9; i >= 0; --i) chain = Error("cause " + std::to_string(i), chain);
  std::string expected = "Error: top\n\nCaused by:\n";
  // Numbers are right-aligned to the widest one, 10, so each one-digit number gets one more
  // leading space.
  for (int i = 0; i <= 10; ++i) expected += (i < 10 ? "    " : "   ") + std::to_string(i) + ": cause " + std::to_string(i) + "\n";
  EXPECT_EQ(format_report(Error("top", chain)), expected);
}

// Text quoted from input cannot steer the terminal: every control byte but tab and the line
// breaks of the report's own layout is escaped, in the error and in each cause.
TEST(ErrorReport, EscapesControlBytesOfQuotedText) {
  EXPECT_EQ(format_report(Error("host manifest line 2: call \x1b]0;t\x07 1\r\x7f\tx")),
            "Error: host manifest line 2: call \\u{1b}]0;t\\u{7} 1\\r\\u{7f}\tx\n");
  EXPECT_EQ(format_report(Error("read a\x1b[2J.o", Error("bad\x07\nsecond\x1b"))),
            "Error: read a\\u{1b}[2J.o\n\nCaused by:\n    bad\\u{7}\n    second\\u{1b}\n");
  EXPECT_EQ(format_report(Error("top", Error("a\x1b", Error("b\x0c")))),
            "Error: top\n\nCaused by:\n    0: a\\u{1b}\n    1: b\\u{c}\n");
  EXPECT_EQ(format_report(std::runtime_error("boom\x1b[31m")), "Error: boom\\u{1b}[31m\n");
  // The C1 control that starts a control sequence, and a lone byte that some terminals take for
  // it, wherever they stand.
  EXPECT_EQ(format_report(Error("version \xc2\x9b" "2J", Error("[\x9b == ]"))),
            "Error: version \\u{9b}2J\n\nCaused by:\n    [\xef\xbf\xbd == ]\n");
  EXPECT_EQ(format_report(std::runtime_error("boom\xc2\x9b" "31m")), "Error: boom\\u{9b}31m\n");
}

TEST(ErrorReport, OtherExceptionsShowTheirText) {
  EXPECT_EQ(format_report(std::runtime_error("boom")), "Error: boom\n");
  // Seen only as std::exception, the Error still shows its cause, so format_report finds its type
  // at run time.
  const std::exception& as_base = Error("x", Error("y"));
  EXPECT_EQ(format_report(as_base), "Error: x\n\nCaused by:\n    y\n");
}

TEST(ErrorCause, KeepsItsDynamicType) {
  Error e = ipu::platform::context("read a.o", KindError("bad"));
  // The stored cause keeps its derived type, so the field set in KindError is still readable.
  const auto* cause = dynamic_cast<const KindError*>(e.cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, 7);
  EXPECT_EQ(cause->message(), "bad");
}

TEST(OsError, DescriptionThenNumber) {
  EXPECT_EQ(ipu::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(ipu::platform::os_error(ENOSPC).message(), "No space left on device (os error 28)");
}

}  // namespace
