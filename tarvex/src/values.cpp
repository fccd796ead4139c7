/*
 * Parses command-line values into Parsed results, which carry either the value or a rejection
 * message. Every integer parser goes through one digit loop that is bounded by the target type's
 * maximum, then narrows the result to that type. parse_u32 also takes a hexadecimal form after a
 * lowercase "0x". The NAME=VALUE and NAME=PATH forms split at the first '=', check the name as
 * UTF-8 text and keep the path as raw bytes.
 */
#include "tarvex/values.hpp"

#include <limits>
#include <utility>

#include "ipu-platform/utf8.hpp"

namespace tarvex {

namespace {

using ipu::platform::cli::reject;

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";

// Digits of `radix` after one optional "+", checked against `max`.
Parsed<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  if (text.empty()) return reject(std::string(kEmpty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone sign is a bad digit, not an empty number.
    if (text.empty()) return reject(std::string(kInvalidDigit));
  }
  // Left to right, the first defect decides the message.
  std::uint64_t value = 0;
  for (char c : text) {
    // Starting at radix makes any character outside 0-9, a-f and A-F fail the check below, and so
    // do letters too large for the radix, such as 'a' in decimal.
    unsigned digit = radix;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= radix) return reject(std::string(kInvalidDigit));
    // Rejects before multiplying, so value * radix + digit can never pass max or wrap. For a
    // 16-bit max of 65535, value 6553 with digit 6 gives (65535 - 6) / 10 = 6552 and is refused,
    // while digit 5 gives 6553 and 65535 is accepted.
    if (value > (max - digit) / radix) return reject(std::string(kTooLarge));
    value = value * radix + digit;
  }
  return value;
}

template <class T>
Parsed<T> narrow(Parsed<std::uint64_t> parsed) {
  if (!parsed) return reject(parsed.message());
  return static_cast<T>(parsed.value());
}

}  // namespace

Parsed<std::uint32_t> parse_u32(std::string_view text) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  // Only a lowercase "0x" selects hex; "0X1" goes to decimal and fails at 'X' as an invalid digit.
  if (text.starts_with("0x")) {
    std::string_view digits = text.substr(2);
    if (digits.empty()) return reject(std::string(kEmpty));
    return narrow<std::uint32_t>(parse_unsigned(digits, 16, max));
  }
  return narrow<std::uint32_t>(parse_unsigned(text, 10, max));
}

Parsed<std::pair<std::string, std::uint32_t>> parse_symbol(std::string_view text) {
  // Splitting at the first '=' means a second '=' lands in the value, which then fails as an
  // invalid digit.
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return reject("expected NAME=VALUE");
  if (eq == 0) return reject("symbol name is empty");
  Parsed<std::string> name = parse_text(text.substr(0, eq));
  if (!name) return reject(name.message());
  Parsed<std::uint32_t> value = parse_u32(text.substr(eq + 1));
  if (!value) return reject(value.message());
  return std::pair<std::string, std::uint32_t>(std::move(name).value(), value.value());
}

Parsed<std::pair<std::string, Path>> parse_named_path(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return reject("expected NAME=PATH");
  // Both sides must be non-empty, but only the first '=' splits, so "x=a=b" names the path "a=b".
  if (eq == 0 || eq + 1 == text.size()) return reject("expected non-empty NAME=PATH");
  // The name is text like every other; the path stays bytes.
  Parsed<std::string> name = parse_text(text.substr(0, eq));
  if (!name) return reject(name.message());
  return std::pair<std::string, Path>(std::move(name).value(), Path(std::string(text.substr(eq + 1))));
}

Parsed<std::uint16_t> parse_decimal_u16(std::string_view text) {
  return narrow<std::uint16_t>(parse_unsigned(text, 10, std::numeric_limits<std::uint16_t>::max()));
}

Parsed<std::uint32_t> parse_decimal_u32(std::string_view text) {
  return narrow<std::uint32_t>(parse_unsigned(text, 10, std::numeric_limits<std::uint32_t>::max()));
}

Parsed<std::uint64_t> parse_decimal_size(std::string_view text) {
  return parse_unsigned(text, 10, std::numeric_limits<std::uint64_t>::max());
}

Parsed<Path> parse_path(std::string_view text) {
  if (text.empty()) return reject("a path must not be empty");
  return Path(std::string(text));
}

Parsed<std::string> parse_text(std::string_view text) {
  if (!ipu::platform::is_valid_utf8(text)) return reject("invalid UTF-8 was found");
  return std::string(text);
}

}  // namespace tarvex
