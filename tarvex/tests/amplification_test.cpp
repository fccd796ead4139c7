#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device_run_files.hpp"
#include "testing/elf_directory.hpp"
#include "testing/process.hpp"
#include "testing/shared_bytes.hpp"

// Hostile files whose headers name the same bytes many times, each given to the built program at
// two sizes, the second four times the first. Every one is refused with a clear error, and the
// peak resident memory of the run stays within 64 MiB + 16 x the file beyond what the sanitizer
// build itself takes, growing from one size to the other no faster than the file.
namespace device_run_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::ProcessResult;
using testing_support::run_tarvex_sim;
using testing_support::write_file;

constexpr long kMiB = 1024;  // in the KiB of peak_rss_kib
// What the sanitizer build itself adds to a small run, with room to spare.
constexpr long kBaseline = 128 * kMiB;

struct Pattern {
  std::string name;
  // The hostile file at `scale` 1 or 4.
  std::function<Bytes(std::uint32_t scale)> build;
  // The command line that reads `file`.
  std::function<std::vector<std::string>(const RunFiles& files, const std::string& file)> args;
  std::string error;
};

struct Measured {
  std::size_t file_bytes;
  long peak_kib;
};

TEST(Amplification, HostileFilesCostWhatTheyHold) {
  const RunFiles files(one_batch_application());
  const std::string out = files.path("out");
  const std::string elf = files.path("elf");
  testing_support::write_elf_directory(elf, [](std::uint32_t) { return testing_support::ElfTileFile{}; });
  const std::string tile_0 = testing_support::elf_tile_path(elf, 0).string();

  auto object_error = [](const std::string& text) {
    return "object error: " + text + "\n\nCaused by:\n    " + text;
  };
  const std::string tables = object_error("Invalid ELF relocation tables: more entries than the file holds");
  const std::vector<Pattern> patterns = {
      {"ELF object to inspect, relocation headers over one table",
       [](std::uint32_t s) { return testing_support::shared_relocation_object(1600 * s, 8192 * s); },
       [](const RunFiles&, const std::string& file) { return std::vector<std::string>{"object-inspect", file}; },
       tables},
      {"ELF object to link, relocation headers over one table",
       [](std::uint32_t s) { return testing_support::shared_relocation_object(1600 * s, 8192 * s); },
       [&](const RunFiles&, const std::string& file) {
         return std::vector<std::string>{"object-link", file, "-o", out, "--entry", "main"};
       },
       tables},
      {"ELF object to link, data sections over one block",
       [](std::uint32_t s) { return testing_support::shared_data_object(256 * s, 0x10000 * s); },
       [&](const RunFiles&, const std::string& file) {
         return std::vector<std::string>{"object-link", file, "-o", out, "--entry", "main"};
       },
       object_error("Invalid ELF sections: laid-out data exceeds the file")},
      {"ELF object to link, definitions named by suffixes of one name",
       [](std::uint32_t s) { return testing_support::suffix_named_definitions(2048 * s, 0x10000 * s); },
       [&](const RunFiles&, const std::string& file) {
         return std::vector<std::string>{"object-link", file, "-o", out, "--entry", "main"};
       },
       object_error("Invalid ELF symbol names: more name bytes than the objects hold")},
      {"ELF directory, overlapping load segments",
       [](std::uint32_t s) { return testing_support::overlapping_segments_elf(512 * s, 0x10000 * s); },
       [&](const RunFiles&, const std::string&) {
         return std::vector<std::string>{"package-elf-directory", elf, "-o", out};
       },
       "invalid package: blob content exceeds the tile memory of the package"},
      {"bootloader ELF, overlapping load segments",
       [](std::uint32_t s) { return testing_support::overlapping_segments_elf(512 * s, 0x10000 * s, 0x4c000); },
       [](const RunFiles& f, const std::string& file) {
         return std::vector<std::string>{"load", f.package, file, f.configuration};
       },
       "invalid device data: multiple bootloader load segments"},
      {"configuration image, more writes claimed than held",
       [](std::uint32_t s) { return testing_support::overclaiming_configuration(65536 * s); },
       [](const RunFiles& f, const std::string& file) {
         return std::vector<std::string>{"load", f.package, f.bootloader, file};
       },
       "invalid device data: bad configuration image size"},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    std::vector<Measured> runs;
    for (const std::uint32_t scale : {1u, 4u}) {
      const Bytes bytes = p.build(scale);
      const std::string file = p.name.starts_with("ELF directory") ? tile_0 : files.path("hostile");
      write_file(file, std::string(bytes.begin(), bytes.end()));
      fs::remove(out);
      const ProcessResult r = run_tarvex_sim(p.args(files, file), bounded_env(files.trace));
      EXPECT_EQ(r.err, "Error: " + p.error + "\n") << "scale " << scale;
      EXPECT_EQ(r.status, 1);
      const auto limit = kBaseline + 64 * kMiB + 16 * static_cast<long>(bytes.size() / 1024);
      EXPECT_LT(r.peak_rss_kib, limit) << "scale " << scale << ", peak resident KiB";
      runs.push_back({bytes.size(), r.peak_rss_kib});
    }
    const auto growth = 16 * kMiB + 16 * static_cast<long>((runs[1].file_bytes - runs[0].file_bytes) / 1024);
    EXPECT_LE(runs[1].peak_kib - runs[0].peak_kib, growth) << "peak resident KiB from 1x to 4x";
  }
}

}  // namespace
}  // namespace device_run_test
