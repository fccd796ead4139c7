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
  // The file is tile 0 of an ELF directory rather than a file of its own.
  bool elf_directory_tile = false;
};

struct Measured {
  std::size_t file_bytes;
  long peak_kib;
};

std::string object_error(const std::string& text) { return "object error: " + text + "\n\nCaused by:\n    " + text; }

// One builder per pattern; `out` is the output of a command that writes one, `elf` the ELF
// directory whose tile 0 a pattern may be.
std::vector<Pattern> hostile_patterns(const std::string& out, const std::string& elf) {
  const std::string tables = object_error("Invalid ELF relocation tables: more entries than the file holds");
  return {
      {"ELF object to inspect, relocation headers over one table",
       [](std::uint32_t s) { return testing_support::shared_relocation_object(1600 * s, 8192 * s); },
       [](const RunFiles&, const std::string& file) { return std::vector<std::string>{"object-inspect", file}; },
       tables},
      {"ELF object to inspect, symbols sharing one long name",
       [](std::uint32_t s) { return testing_support::shared_name_symbols(4096 * s, 0x10000 * s); },
       [](const RunFiles&, const std::string& file) { return std::vector<std::string>{"object-inspect", file}; },
       object_error("Invalid ELF names: more name bytes to list than the object holds")},
      {"ELF object to link, relocation headers over one table",
       [](std::uint32_t s) { return testing_support::shared_relocation_object(1600 * s, 8192 * s); },
       [out](const RunFiles&, const std::string& file) {
         return std::vector<std::string>{"object-link", file, "-o", out, "--entry", "main"};
       },
       tables},
      {"ELF object to link, data sections over one block",
       [](std::uint32_t s) { return testing_support::shared_data_object(256 * s, 0x10000 * s); },
       [out](const RunFiles&, const std::string& file) {
         return std::vector<std::string>{"object-link", file, "-o", out, "--entry", "main"};
       },
       object_error("Invalid ELF sections: laid-out data exceeds the file")},
      {"ELF object to link, definitions named by suffixes of one name",
       [](std::uint32_t s) { return testing_support::suffix_named_definitions(2048 * s, 0x10000 * s); },
       [out](const RunFiles&, const std::string& file) {
         return std::vector<std::string>{"object-link", file, "-o", out, "--entry", "main"};
       },
       object_error("Invalid ELF symbol names: more name bytes than the objects hold")},
      {"ELF directory, overlapping load segments",
       [](std::uint32_t s) { return testing_support::overlapping_segments_elf(512 * s, 0x10000 * s); },
       [out, elf](const RunFiles&, const std::string&) {
         return std::vector<std::string>{"package-elf-directory", elf, "-o", out};
       },
       "invalid package: blob content exceeds the tile memory of the package", true},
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
}

// Runs the pattern's command at 1x and 4x over `file`: refused with its error each time, within
// the rule, and growing no faster than the file.
void expect_cost_follows_file(const Pattern& p, const RunFiles& files, const std::string& file,
                              const std::string& out) {
  std::vector<Measured> runs;
  for (const std::uint32_t scale : {1u, 4u}) {
    const Bytes bytes = p.build(scale);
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

TEST(Amplification, HostileFilesCostWhatTheyHold) {
  const RunFiles files(one_batch_application());
  const std::string out = files.path("out");
  const std::string elf = files.path("elf");
  testing_support::write_elf_directory(elf, [](std::uint32_t) { return testing_support::ElfTileFile{}; });
  const std::string tile_0 = testing_support::elf_tile_path(elf, 0).string();
  for (const Pattern& p : hostile_patterns(out, elf)) {
    SCOPED_TRACE(p.name);
    expect_cost_follows_file(p, files, p.elf_directory_tile ? tile_0 : files.path("hostile"), out);
  }
}

}  // namespace
}  // namespace device_run_test
