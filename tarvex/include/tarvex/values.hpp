#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ipu-platform/cli.hpp"
#include "tarvex/command.hpp"

// The program's value parsers. Each returns the value or the message saying why the text was
// refused; the command-line parser shows that message as the reason of its usage error.
namespace tarvex {

template <class T>
using Parsed = ipu::platform::cli::Parsed<T>;

// Decimal, or hexadecimal after a lower-case "0x"; one leading "+" is accepted.
Parsed<std::uint32_t> parse_u32(std::string_view text);
// NAME=VALUE, VALUE read by parse_u32.
Parsed<std::pair<std::string, std::uint32_t>> parse_symbol(std::string_view text);
// NAME=PATH; the path keeps any further "=".
Parsed<std::pair<std::string, Path>> parse_named_path(std::string_view text);

// Decimal only, one leading "+" accepted.
Parsed<std::uint16_t> parse_decimal_u16(std::string_view text);
Parsed<std::uint32_t> parse_decimal_u32(std::string_view text);
Parsed<std::uint64_t> parse_decimal_size(std::string_view text);

// A non-empty path.
Parsed<Path> parse_path(std::string_view text);
// Valid UTF-8 text.
Parsed<std::string> parse_text(std::string_view text);

}  // namespace tarvex
