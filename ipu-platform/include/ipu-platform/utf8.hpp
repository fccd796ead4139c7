#pragma once

#include <string>
#include <string_view>

namespace ipu::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Replaces every maximal invalid sequence with U+FFFD, for showing paths and names.
std::string lossy_utf8(std::string_view text);

}  // namespace ipu::platform
