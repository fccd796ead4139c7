#pragma once

#include <string_view>

namespace tarvex {

// Writes one result line (a line feed is added) to standard output, unbuffered so that it keeps
// its place among log records. A failed write throws the OS error.
void print_line(std::string_view line);

}  // namespace tarvex
