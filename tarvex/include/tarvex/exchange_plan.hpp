#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvex {

// The row form of exchange words: each word as " 0x" and eight lower-case hexadecimal digits.
std::string format_plan_row(std::span<const std::uint32_t> words);

}  // namespace tarvex
