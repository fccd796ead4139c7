/*
 * Checks the command-line value parsers in tarvex/values.hpp against tables of text and expected
 * result. The number parsers share one table shape, NumberCase, run through `check`: a case with a
 * value must parse to that value, and a case without one must fail with that exact message. The
 * symbol, named-path, path and text parsers are checked directly, with the same message constants
 * for failures in their number or UTF-8 part.
 */
#include "tarvex/values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace tarvex;

// The exact messages the parsers report; failing cases compare against them word for word.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kNotUtf8 = "invalid UTF-8 was found";

// `value` set means the text must parse, and `message` is nullptr there; `message` is read only
// when `value` is empty.
struct NumberCase {
  const char* text;
  std::optional<std::uint64_t> value;
  const char* message;
};

// T comes from the parser's Parsed<T>, and the expected 64-bit value is cast to T. The ASSERTs end
// the case before value() or message() is read on a result of the other state.
template <class T>
void check(Parsed<T> (*parse)(std::string_view), const NumberCase& c) {
  auto parsed = parse(c.text);
  if (c.value) {
    ASSERT_TRUE(parsed.ok()) << "'" << c.text << "': " << parsed.message();
    EXPECT_EQ(parsed.value(), static_cast<T>(*c.value)) << c.text;
  } else {
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.message) << c.text;
  }
}

// Only lowercase "0x" marks hex. One '+' is allowed right before the digits, even after "0x"
// ("0x+10" is 16) but not before it ("+0x10"). Leading zeros never count towards overflow, so
// "0x00000000ffffffff" fits.
TEST(ParseU32, HexAndDecimal) {
  for (const NumberCase& c : {
           NumberCase{"0", 0, nullptr},
           NumberCase{"311296", 0x4c000, nullptr},
           NumberCase{"0x4c000", 0x4c000, nullptr},
           NumberCase{"0xFF", 255, nullptr},
           NumberCase{"0xaBc", 0xabc, nullptr},
           NumberCase{"+8", 8, nullptr},
           NumberCase{"0x+10", 16, nullptr},
           NumberCase{"007", 7, nullptr},
           NumberCase{"4294967295", 4294967295u, nullptr},
           NumberCase{"0xffffffff", 0xffffffffu, nullptr},
           NumberCase{"0x00000000ffffffff", 0xffffffffu, nullptr},
           NumberCase{"", std::nullopt, kEmpty},
           NumberCase{"0x", std::nullopt, kEmpty},
           NumberCase{"4294967296", std::nullopt, kTooLarge},
           NumberCase{"0x100000000", std::nullopt, kTooLarge},
           NumberCase{"99999999999999999999999", std::nullopt, kTooLarge},
           NumberCase{"0X10", std::nullopt, kInvalid},
           NumberCase{"+", std::nullopt, kInvalid},
           NumberCase{"0x+", std::nullopt, kInvalid},
           NumberCase{"++1", std::nullopt, kInvalid},
           NumberCase{"-1", std::nullopt, kInvalid},
           NumberCase{"-0", std::nullopt, kInvalid},
           NumberCase{" 1", std::nullopt, kInvalid},
           NumberCase{"1 ", std::nullopt, kInvalid},
           NumberCase{"1_000", std::nullopt, kInvalid},
           NumberCase{"ff", std::nullopt, kInvalid},
           NumberCase{"0xfg", std::nullopt, kInvalid},
           NumberCase{"+0x10", std::nullopt, kInvalid},
           // The first defect from the left decides.
           NumberCase{"99999999999x", std::nullopt, kTooLarge},
           NumberCase{"1x99999999999", std::nullopt, kInvalid},
       })
    check(&parse_u32, c);
}

// Decimal parsers take no "0x" at all; for 16 bits 65535 is the largest accepted and 65536
// overflows.
TEST(ParseDecimal, U16) {
  for (const NumberCase& c : {
           NumberCase{"0", 0, nullptr},
           NumberCase{"65535", 65535, nullptr},
           NumberCase{"+64", 64, nullptr},
           NumberCase{"65536", std::nullopt, kTooLarge},
           NumberCase{"100000", std::nullopt, kTooLarge},
           NumberCase{"0x10", std::nullopt, kInvalid},
           NumberCase{"-1", std::nullopt, kInvalid},
           NumberCase{"", std::nullopt, kEmpty},
           NumberCase{"+", std::nullopt, kInvalid},
       })
    check(&parse_decimal_u16, c);
}

TEST(ParseDecimal, U32) {
  for (const NumberCase& c : {
           NumberCase{"4294967295", 4294967295u, nullptr},
           NumberCase{"+1", 1, nullptr},
           NumberCase{"4294967296", std::nullopt, kTooLarge},
           NumberCase{"0x4c000", std::nullopt, kInvalid},
           NumberCase{"", std::nullopt, kEmpty},
       })
    check(&parse_decimal_u32, c);
}

// 18446744073709551615, 2^64 - 1, is accepted and one more overflows, so the size type here is 64
// bits wide.
TEST(ParseDecimal, Size) {
  for (const NumberCase& c : {
           NumberCase{"18446744073709551615", 18446744073709551615ull, nullptr},
           NumberCase{"4096", 4096, nullptr},
           NumberCase{"+0", 0, nullptr},
           NumberCase{"18446744073709551616", std::nullopt, kTooLarge},
           NumberCase{"0x40", std::nullopt, kInvalid},
           NumberCase{"", std::nullopt, kEmpty},
           NumberCase{"1e3", std::nullopt, kInvalid},
       })
    check(&parse_decimal_size, c);
}

// The text is split at the first '=', the name kept as it is with its spaces, and the value parsed
// by the parse_u32 rules.
TEST(ParseSymbol, NameAndValue) {
  auto ok = parse_symbol("main=0x4c010");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (std::pair<std::string, std::uint32_t>{"main", 0x4c010}));
  auto spaced = parse_symbol(" a b =+7");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced.value(), (std::pair<std::string, std::uint32_t>{" a b ", 7}));

  struct Case {
    const char* text;
    const char* message;
  };
  // Failures are found in order: no '=' at all, an empty name, a name that is not UTF-8, then the
  // value's number error. So "a=b=c" fails on the digit 'b', and "a=\xff" fails as an invalid
  // digit, not as bad UTF-8.
  for (Case c : {Case{"main", "expected NAME=VALUE"}, Case{"", "expected NAME=VALUE"},
                 Case{"=5", "symbol name is empty"}, Case{"=", "symbol name is empty"}, Case{"a=b=c", kInvalid},
                 Case{"a=", kEmpty}, Case{"a=0x", kEmpty}, Case{"a=4294967296", kTooLarge},
                 Case{"a= 1", kInvalid}, Case{"\xff=1", kNotUtf8}, Case{"ma\xc3=0x10", kNotUtf8},
                 Case{"\xff", "expected NAME=VALUE"}, Case{"a=\xff", kInvalid}}) {
    auto parsed = parse_symbol(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.message) << c.text;
  }
}

TEST(ParseNamedPath, NameAndPath) {
  // Only the first '=' splits, so "in.bin=2" stays whole as the path.
  auto ok = parse_named_path("x=in.bin=2");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (std::pair<std::string, Path>{"x", "in.bin=2"}));
  // The path is bytes, not text.
  auto bytes_path = parse_named_path("x=in\xff.bin");
  ASSERT_TRUE(bytes_path.ok());
  EXPECT_EQ(bytes_path.value(), (std::pair<std::string, Path>{"x", "in\xff.bin"}));
  auto spaced = parse_named_path(" x = y ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced.value(), (std::pair<std::string, Path>{" x ", " y "}));

  struct Case {
    const char* text;
    const char* message;
  };
  // Both parts must be non-empty, and only the name must be UTF-8; a lone "\xff" fails on its
  // missing '=' first.
  for (Case c : {Case{"x", "expected NAME=PATH"}, Case{"", "expected NAME=PATH"},
                 Case{"x=", "expected non-empty NAME=PATH"}, Case{"=in.bin", "expected non-empty NAME=PATH"},
                 Case{"=", "expected non-empty NAME=PATH"}, Case{"x\xff=in.bin", kNotUtf8},
                 Case{"\xed\xa0\x80=in.bin", kNotUtf8}, Case{"\xff", "expected NAME=PATH"}}) {
    auto parsed = parse_named_path(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.message) << c.text;
  }
}

TEST(ParsePathAndText, RejectEmptyPathAndInvalidUtf8) {
  // parse_path rejects only empty text among these cases; spaces and bytes that are not UTF-8
  // pass. parse_text accepts empty text but not invalid UTF-8.
  EXPECT_FALSE(parse_path("").ok());
  ASSERT_TRUE(parse_path("a b").ok());
  EXPECT_EQ(parse_path("a b").value(), Path("a b"));
  // A path is bytes, not text.
  EXPECT_TRUE(parse_path("\xff").ok());
  EXPECT_TRUE(parse_text("").ok());
  EXPECT_EQ(parse_text("\xc3\xa9").value(), "\xc3\xa9");
  EXPECT_FALSE(parse_text("a\xff").ok());
}

}  // namespace
