#pragma once

// Seed corpora. Run a harness with TARVEX_FUZZ_SEEDS=<dir> to have it write its seeds there (in
// its own input format) and exit; scripts/fuzz.sh starts every run from them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_seeds {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes each seed through `encode` when TARVEX_FUZZ_SEEDS names a directory, then exits; a
// seed that cannot be written fails the run.
template <typename Encode>
void write_if_asked(Encode encode) {
  const char* dir = std::getenv("TARVEX_FUZZ_SEEDS");
  if (!dir) return;
  int n = 0;
  for (const Bytes& seed : encode()) {
    const std::string path = std::string(dir) + "/seed-" + std::to_string(n++);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  std::exit(0);
}

}  // namespace fuzz_seeds
