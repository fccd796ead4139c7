#pragma once

#include <string_view>

namespace tarvex {

// Writes one result line (a line feed is added) to standard output, unbuffered so that it keeps
// its place among log records. A failed write throws the OS error.
void print_line(std::string_view line);

// Writes `text` as it is, for a result that is printed in pieces as it is produced.
void print(std::string_view text);

}  // namespace tarvex
