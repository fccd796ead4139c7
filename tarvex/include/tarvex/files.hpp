#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/command.hpp"

// Whole-file input and output for the procedures. Every failure is the OS error text alone.
namespace tarvex {

// Reads the whole file into `out`, reusing its storage; at most `limit` bytes, so that an endless
// file cannot exhaust memory where only a known length makes sense.
void read_file_into(const Path& path, std::vector<std::uint8_t>& out,
                    std::size_t limit = std::numeric_limits<std::size_t>::max());
std::vector<std::uint8_t> read_file(const Path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates or truncates the file and writes it whole; a failed write or close is an error.
void write_file(const Path& path, std::span<const std::uint8_t> bytes);
void write_file(const Path& path, std::string_view text);

// The path as typed, for result lines: bytes that are not UTF-8 show as U+FFFD.
std::string display_path(const Path& path);

}  // namespace tarvex
