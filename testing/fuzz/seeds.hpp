#pragma once

// Seed and regression corpora. Run a harness with TARVEX_FUZZ_SEEDS=<dir> to have it write its
// seeds there (in its own input format), and with TARVEX_FUZZ_REGRESSIONS=<dir> to have it write
// its regression inputs there, and exit. scripts/fuzz.sh replays the regressions, beside the
// committed findings of testing/fuzz/regressions/<harness>, then fuzzes from the seeds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_seeds {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes each input of `encode` as `prefix`-N into the directory that the variable `variable`
// names, when it is set; an input that cannot be written fails the run.
template <typename Encode>
bool write_corpus(const char* variable, const char* prefix, Encode encode) {
  const char* dir = std::getenv(variable);
  if (!dir) return false;
  int n = 0;
  for (const Bytes& input : encode()) {
    const std::string path = std::string(dir) + "/" + prefix + "-" + std::to_string(n++);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  return true;
}

// Writes the seeds and the regression inputs where asked, then exits; without either variable
// the harness fuzzes.
template <typename Seeds, typename Regressions>
void write_if_asked(Seeds seeds, Regressions regressions) {
  const bool seeds_written = write_corpus("TARVEX_FUZZ_SEEDS", "seed", seeds);
  const bool regressions_written = write_corpus("TARVEX_FUZZ_REGRESSIONS", "regression", regressions);
  if (seeds_written || regressions_written) std::exit(0);
}

}  // namespace fuzz_seeds
