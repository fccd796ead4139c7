#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ipu::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The length of the valid UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when it is
// invalid; `invalid` then holds the length of its maximal invalid prefix (at least 1), which one
// U+FFFD replaces.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t& invalid);

// Replaces every maximal invalid sequence with U+FFFD, for showing paths and names.
std::string lossy_utf8(std::string_view text);

}  // namespace ipu::platform
