/*
 * Checks UTF-8 sequence by sequence. Tighter second-byte ranges after E0, ED, F0 and F4 reject
 * overlong forms, surrogates and code points above U+10FFFF. lossy_utf8 copies valid sequences and
 * replaces each maximal ill-formed prefix with one U+FFFD.
 */
#include "ipu-platform/utf8.hpp"

#include <cstdint>

namespace ipu::platform {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  // bad counts the bytes a failed sequence covers: the lead byte plus each continuation accepted
  // before the failure, so E2 82 41 gives bad 2.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF are rejected here with bad 1.
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return 0;
    bad = k + 1;
  }
  return need;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    std::size_t n = utf8_sequence_length(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    std::size_t n = utf8_sequence_length(text, i, bad);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // bad is at least 1, so the loop always advances past the ill-formed bytes.
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ipu::platform
