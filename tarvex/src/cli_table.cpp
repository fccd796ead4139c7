#include <cstdio>
#include <cstdlib>

#include "tarvex/cli.hpp"

namespace tarvex {

// Placeholder until the command table lands.
Arguments parse_arguments(int, const char* const*, const char*) {
  std::fputs("tarvex: the command line parser is not built yet\n", stderr);
  std::exit(2);
}

}  // namespace tarvex
