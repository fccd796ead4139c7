/*
 * Checks that a byte string is well-formed UTF-8 and describes the first bad sequence. It rejects
 * overlong forms, surrogates and code points above U+10FFFF through the ranges it allows for each
 * lead byte and second byte.
 */
#include <fmt/format.h>

#include "wire.hpp"

namespace ipu::package::detail {

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[i]);
    // ASCII bytes stand alone, so validation moves on by one byte.
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t low = 0x80, high = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      width = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      width = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      width = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      // Continuation bytes, 0xc0, 0xc1 and leads above 0xf4 are refused on their own, so the count
      // is 1.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      auto byte = static_cast<std::uint8_t>(text[i + k]);
      // Only the second byte has the narrowed range; later bytes take the plain 0x80..0xbf range.
      // For "\xe2\x28", k is 1, and the message names 1 byte from the lead's index.
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf)) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace ipu::package::detail
