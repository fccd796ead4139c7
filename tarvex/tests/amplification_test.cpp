#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "device_run_files.hpp"
#include "ipu-elf/inspect.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/sha256.hpp"
#include "testing/elf_directory.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/process.hpp"
#include "testing/shared_bytes.hpp"
#include "testing/stand_in_sdk.hpp"

// Inputs that name the same bytes many times, each given to the built program at two sizes, the
// second four times the first: hostile files whose headers share bytes, each refused with a clear
// error, and inputs that a command must take, whose outputs or work outgrow the input many times.
// The peak resident memory of every run stays within 64 MiB + 16 x the input beyond what the
// sanitizer build itself takes, growing from one size to the other no faster than the input, and
// the larger run takes at most six times the time of the smaller.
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
// The larger run's time at most this many times the smaller's, plus kTimeSlack: the runs of the
// refusals are so short that the start of a process could sway their ratio.
constexpr double kTimeRatio = 6;
constexpr double kTimeSlack = 0.25;

// One run of a pattern: its command line, the bytes of input the rule allows for, and whether the
// simulated device writes its trace.
struct Run {
  std::vector<std::string> args;
  std::size_t input_bytes;
  bool traced = true;
};

// Takes an output piece by piece: one may be 128 MiB.
using Sink = std::function<void(std::string_view)>;

struct Pattern {
  std::string name;
  // Writes the input at `scale` 1 or 4 where the command reads it.
  std::function<Run(std::uint32_t scale)> setup;
  // The error report's text; empty for a run that succeeds.
  std::string error;
  // Hands what a run that succeeds prints at `scale` to the sink.
  std::function<void(std::uint32_t scale, const Sink& sink)> out = [](std::uint32_t, const Sink&) {};
};

struct Measured {
  std::size_t input_bytes;
  long peak_kib;
  double cpu_seconds;
};

std::string object_error(const std::string& text) { return "object error: " + text + "\n\nCaused by:\n    " + text; }

void write_bytes(const fs::path& path, const Bytes& bytes) { write_file(path, std::string(bytes.begin(), bytes.end())); }

// `args` reads the file `bytes`, written at `path`.
Run own_file(const fs::path& path, const Bytes& bytes, std::vector<std::string> args) {
  write_bytes(path, bytes);
  return {std::move(args), bytes.size()};
}

// An executable of `file_bytes` bytes whose one load segment holds 16 bytes at 0x4c010.
Bytes large_tile_file(std::size_t file_bytes) {
  testing_support::ElfBuilder elf({.type = 2, .entry = 0x4c010});
  elf.add_load(0x4c010, Bytes(16, 0x5c));
  elf.add_text(".text", testing_support::random_bytes(file_bytes, 7));
  return elf.build().bytes;
}

// The directory `elf` with `tile_file` linked as every tile's file.
void link_as_every_tile(const fs::path& elf, const Bytes& tile_file) {
  fs::remove_all(elf);
  fs::create_directories(elf);
  write_bytes(testing_support::elf_tile_path(elf, 0), tile_file);
  for (std::uint32_t tile = 1; tile < testing_support::kC600Tiles; ++tile)
    fs::create_hard_link(testing_support::elf_tile_path(elf, 0), testing_support::elf_tile_path(elf, tile));
}

// The package of full_tiles_package(368 * scale): 368 or 1,472 tiles of 640 KB that compress to a
// few hundred bytes each, written once.
std::string full_tiles(const RunFiles& files, std::uint32_t scale) {
  const std::string path = files.path(fmt::format("full-{}.tvx", scale));
  if (!fs::exists(path)) write_bytes(path, testing_support::full_tiles_package(368 * scale));
  return path;
}

// The directory `elf` with a file of one 16-byte segment linked as every tile but the last, whose
// file is `last`; returns the bytes of input.
std::size_t link_as_every_tile_but_the_last(const fs::path& elf, const Bytes& last) {
  const Bytes small = testing_support::build_elf_tile({.segments = {{.virtual_address = 0x4c010, .bytes = Bytes(16, 0x5c)}}});
  link_as_every_tile(elf, small);
  const fs::path path = testing_support::elf_tile_path(elf, testing_support::kC600Tiles - 1);
  fs::remove(path);
  write_bytes(path, last);
  return small.size() + last.size();
}

// kernel-compile's result lines for the kernel "k" built into `dir` from `object`.
void kernel_lines(const std::string& dir, const Bytes& object, const Sink& sink) {
  const ipu::elf::ObjectSummaryView summary = ipu::elf::view_object(object);
  sink(fmt::format("object={0}/k.o\nmetadata={0}/k.json\nsha256={1}\ndefined=", dir,
                   ipu::platform::to_hex(ipu::platform::sha256(object))));
  for (std::size_t i = 0; i < summary.defined_symbols.size(); ++i) {
    if (i != 0) sink(",");
    sink(ipu::platform::name_escaped(summary.defined_symbols[i]));
  }
  sink(fmt::format("\nrelocations=[{}]\n", fmt::join(summary.relocation_types, ", ")));
}

std::string hex_digest(ipu::platform::Sha256& digest) { return ipu::platform::to_hex(digest.finish()); }

void add_text(ipu::platform::Sha256& digest, std::string_view text) {
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The SHA-256 of a file and its first bytes, read a piece at a time.
struct FileDigest {
  std::string hex;
  std::string head;
};

FileDigest file_digest(const fs::path& path) {
  ipu::platform::Sha256 digest;
  std::ifstream in(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  FileDigest file;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const std::string_view read(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (file.head.size() < 200) file.head += read.substr(0, 200 - file.head.size());
    add_text(digest, read);
  }
  file.hex = hex_digest(digest);
  return file;
}

// The host-run command line that names every call of many_calls_application(calls), last first.
std::vector<std::string> every_call(const RunFiles& files, const std::string& package, std::uint32_t calls) {
  std::vector<std::string> args{"host-run", package, files.bootloader, files.configuration};
  for (std::uint32_t i = calls; i-- > 0;) args.push_back(fmt::format("call-{}", i));
  return args;
}

std::size_t args_bytes(const std::vector<std::string>& args) {
  std::size_t bytes = 0;
  for (const std::string& arg : args) bytes += arg.size() + 1;
  return bytes;
}

// The folders and files that the patterns write and read.
struct Places {
  const RunFiles& files;
  std::string hostile;  // a file of its own
  std::string out;      // the output of a command that writes one
  fs::path elf;         // an ELF directory of empty tiles, whose tile 0 a pattern may be
  fs::path linked;      // an ELF directory whose tiles are all one file
  fs::path kernel;      // kernel-compile's output directory
  testing_support::StandInSdk& sdk;
};

// load of the one-batch package after a configuration image of 2^17 writes at scale 1.
Run configured_load(const Places& at, std::uint32_t scale, bool traced) {
  Run run = own_file(at.hostile, testing_support::scratch_configuration(scale << 17),
                     {"load", at.files.package, at.files.bootloader, at.hostile});
  run.traced = traced;
  return run;
}

void loaded(std::uint32_t, const Sink& sink) { sink("tiles=64 entry=main releases=1 directLoad=PASS\n"); }

std::vector<Pattern> hostile_patterns(const Places& at) {
  const std::string tables = object_error("Invalid ELF relocation tables: more entries than the file holds");
  auto inspect = [&at](const Bytes& bytes) { return own_file(at.hostile, bytes, {"object-inspect", at.hostile}); };
  auto link = [&at](const Bytes& bytes) {
    return own_file(at.hostile, bytes, {"object-link", at.hostile, "-o", at.out, "--entry", "main"});
  };
  return {
      {"ELF object to inspect, relocation headers over one table",
       [=](std::uint32_t s) { return inspect(testing_support::shared_relocation_object(1600 * s, 8192 * s)); },
       tables},
      {"ELF object to inspect, symbols sharing one long name",
       [=](std::uint32_t s) { return inspect(testing_support::shared_name_symbols(4096 * s, 0x10000 * s)); },
       object_error("Invalid ELF names: more name bytes to list than the object holds")},
      {"ELF object to link, relocation headers over one table",
       [=](std::uint32_t s) { return link(testing_support::shared_relocation_object(1600 * s, 8192 * s)); }, tables},
      {"ELF object to link, data sections over one block",
       [=](std::uint32_t s) { return link(testing_support::shared_data_object(256 * s, 0x10000 * s)); },
       object_error("Invalid ELF sections: laid-out data exceeds the file")},
      {"ELF object to link, definitions named by suffixes of one name",
       [=](std::uint32_t s) { return link(testing_support::suffix_named_definitions(2048 * s, 0x10000 * s)); },
       object_error("Invalid ELF symbol names: more name bytes than the objects hold")},
      {"ELF directory, overlapping load segments",
       [&at](std::uint32_t s) {
         return own_file(testing_support::elf_tile_path(at.elf, 0),
                         testing_support::overlapping_segments_elf(512 * s, 0x10000 * s),
                         {"package-elf-directory", at.elf.string(), "-o", at.out});
       },
       "invalid package: blob content exceeds the tile memory of the package"},
      {"bootloader ELF, overlapping load segments",
       [&at](std::uint32_t s) {
         return own_file(at.hostile, testing_support::overlapping_segments_elf(512 * s, 0x10000 * s, 0x4c000),
                         {"load", at.files.package, at.hostile, at.files.configuration});
       },
       "invalid device data: multiple bootloader load segments"},
      {"configuration image, more writes claimed than held",
       [&at](std::uint32_t s) {
         return own_file(at.hostile, testing_support::overclaiming_configuration(65536 * s),
                         {"load", at.files.package, at.files.bootloader, at.hostile});
       },
       "invalid device data: bad configuration image size"},
      // 32,768 definitions list 128 MiB of names from 600 KB: the line goes out in pieces.
      {"kernel object whose definitions are named by suffixes of one name",
       [&at](std::uint32_t s) {
         const Bytes object = testing_support::suffix_named_definitions(8192 * s, 0x2000);
         at.sdk.set_object(object);
         write_file(at.files.path("k.src"), "kernel");
         fs::remove_all(at.kernel);
         return Run{{"kernel-compile", at.files.path("k.src"), at.kernel.string(), "--sdk", at.sdk.path().string()},
                    object.size()};
       },
       "",
       [&at](std::uint32_t s, const Sink& sink) {
         kernel_lines(at.kernel.string(), testing_support::suffix_named_definitions(8192 * s, 0x2000), sink);
       }},
      // 1,472 names of one file of 1 or 4 MiB: 1.5 or 6 GB to read for 16 bytes of content.
      {"ELF directory, one large file linked as every tile",
       [&at](std::uint32_t s) {
         const Bytes file = large_tile_file(std::size_t{s} << 20);
         link_as_every_tile(at.linked, file);
         return Run{{"package-elf-directory", at.linked.string(), "-o", at.out}, file.size()};
       },
       "",
       [&at](std::uint32_t, const Sink& sink) {
         sink(fmt::format("tiles=1472 uniqueBlobs=1 externalSyncs=1 output={}\n", at.out));
       }},
      // 235 or 940 MB of blobs from 83 or 330 KB: one command needs their sizes, the other one tile.
      {"package-inspect of a package of full tiles",
       [&at](std::uint32_t s) {
         const std::string package = full_tiles(at.files, s);
         return Run{{"package-inspect", package}, fs::file_size(package)};
       },
       "",
       [](std::uint32_t s, const Sink& sink) {
         sink(fmt::format("compiler=0.1.0 tiles={0} blobs={0} uncompressedBytes={1} inputs=0 outputs=0 weights=0 "
                          "entries=0 configWrites=0\n",
                          368 * s, 368 * s * std::uint64_t{0x9bff0}));
       }},
      {"package-extract-tile of a package of full tiles",
       [&at](std::uint32_t s) {
         const std::string package = full_tiles(at.files, s);
         return Run{{"package-extract-tile", package, "300", "-o", at.out}, fs::file_size(package)};
       },
       "",
       [&at](std::uint32_t, const Sink& sink) {
         sink(fmt::format("physicalTile=300 bytes={} output={}\n", 0x9bff0, at.out));
       }},
      // 338 or 1,352 segments over 150,000 or 600,000 bytes of one file: 49 or 782 MB to copy, within
      // the bound of the tiles with content before it, where the rules refuse the tile.
      {"ELF directory, overlapping load segments on the last of many tiles with content",
       [&at](std::uint32_t s) {
         const Bytes last = testing_support::overlapping_segments_elf(338 * s, 150'000 * s - 16 * 338 * s);
         return Run{{"package-elf-directory", at.linked.string(), "-o", at.out},
                    link_as_every_tile_but_the_last(at.linked, last)};
       },
       "invalid package: overlapping segments on tile 1471"},
      {"host-run naming every call of a package of many calls",
       [&at](std::uint32_t s) {
         const std::string package = at.files.path("calls.tvx");
         testing_support::many_calls_application(8000 * s).write(ipu::package::File::create(package));
         std::vector<std::string> args = every_call(at.files, package, 8000 * s);
         const std::size_t bytes = fs::file_size(package) + args_bytes(args);
         return Run{std::move(args), bytes};
       },
       "", [](std::uint32_t, const Sink& sink) { sink("hostCalls=1 directHostRun=PASS\n"); }},
      // Every write of the image is a call of the simulated device, which keeps none of them: its
      // trace goes out as the calls come.
      {"load replaying a configuration image of many writes, traced",
       [&at](std::uint32_t s) { return configured_load(at, s, true); }, "", loaded},
      {"load replaying a configuration image of many writes, untraced",
       [&at](std::uint32_t s) { return configured_load(at, s, false); }, "", loaded},
  };
}

// Runs the pattern's command at 1x and 4x: refused with its error, or done with its output, each
// time, within the rule, growing no faster than the input.
void expect_cost_follows_input(const Pattern& p, const RunFiles& files, const std::string& out) {
  std::vector<Measured> runs;
  for (const std::uint32_t scale : {1u, 4u}) {
    const Run run = p.setup(scale);
    fs::remove(out);
    // Standard output goes to a file and is compared by its digest: it may be far larger than the
    // input, and this process need not hold it.
    const std::string stdout_path = files.path("stdout");
    testing_support::ProcessOptions options;
    options.output_path = stdout_path;
    const ProcessResult r = run_tarvex_sim(run.args, bounded_env(run.traced ? files.trace : ""), std::move(options));
    ipu::platform::Sha256 expected;
    p.out(scale, [&](std::string_view piece) { add_text(expected, piece); });
    const FileDigest printed = file_digest(stdout_path);
    EXPECT_EQ(printed.hex, hex_digest(expected)) << "scale " << scale << ", standard output begins " << printed.head;
    if (p.error.empty()) {
      EXPECT_EQ(r.err, "") << "scale " << scale;
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.err, "Error: " + p.error + "\n") << "scale " << scale;
      EXPECT_EQ(r.status, 1);
    }
    const auto limit = kBaseline + 64 * kMiB + 16 * static_cast<long>(run.input_bytes / 1024);
    EXPECT_LT(r.peak_rss_kib, limit) << "scale " << scale << ", peak resident KiB";
    runs.push_back({run.input_bytes, r.peak_rss_kib, r.cpu_seconds});
  }
  EXPECT_GE(runs[1].input_bytes, 3 * runs[0].input_bytes) << "the larger input is about four times the smaller";
  EXPECT_LE(runs[1].input_bytes, 5 * runs[0].input_bytes) << "the larger input is about four times the smaller";
  const auto growth = 16 * kMiB + 16 * static_cast<long>((runs[1].input_bytes - runs[0].input_bytes) / 1024);
  EXPECT_LE(runs[1].peak_kib - runs[0].peak_kib, growth) << "peak resident KiB from 1x to 4x";
  EXPECT_LE(runs[1].cpu_seconds, kTimeRatio * runs[0].cpu_seconds + kTimeSlack)
      << "seconds of processor time at 1x and 4x: " << runs[0].cpu_seconds << " and " << runs[1].cpu_seconds;
}

TEST(Amplification, HostileFilesCostWhatTheyHold) {
  const RunFiles files(one_batch_application());
  testing_support::StandInSdk sdk;
  const Places at{.files = files,
                  .hostile = files.path("hostile"),
                  .out = files.path("out"),
                  .elf = files.dir / "elf",
                  .linked = files.dir / "linked",
                  .kernel = files.dir / "kernel",
                  .sdk = sdk};
  testing_support::write_elf_directory(at.elf, [](std::uint32_t) { return testing_support::ElfTileFile{}; });
  for (const Pattern& p : hostile_patterns(at)) {
    SCOPED_TRACE(p.name);
    expect_cost_follows_input(p, files, at.out);
  }
}

}  // namespace
}  // namespace device_run_test
