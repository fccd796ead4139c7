/*
 * Runs the load command against a simulated device and checks its log records, result line, error
 * text and exit status, plus the trace the simulation writes. The fixture builds a 64-tile package
 * with four entry points, a bootloader ELF of 0x400 bytes at 0x4c000 and a one-write configuration
 * image, all in a temporary directory. load() writes the package again on each call, so a test
 * edits app_ first and then runs it. The trace lists what the driver did, then the device's end
 * state from "bootloader bytes=" on; trace, end_state and after_loading cut it at those marks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/sha256.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::package::Application;
using testing_support::ElfBuilder;
using testing_support::ElfOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_tarvex_sim;
using testing_support::strip_timestamps;
using testing_support::TempDir;
using testing_support::write_file;

std::string record(const std::string& level, const std::string& message) {
  // The level is right-aligned in five columns, so INFO gets a leading space and reads "TIMESTAMP
  // INFO" with two spaces, as strip_timestamps leaves it, while DEBUG gets none.
  return fmt::format("TIMESTAMP {:>5} command{{command=\"load\"}}: {}\n", level, message);
}
std::string info(const std::string& message) { return record("INFO", message); }

// The lines of `text` from the first one that starts with `first`.
std::vector<std::string> lines_from(const std::string& text, const std::string& first) {
  std::vector<std::string> lines;
  bool taking = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Once a line matches, every later line is kept, whether it matches or not; with no match the
    // result is empty.
    taking = taking || line.starts_with(first);
    if (taking) lines.push_back(line);
    // A last line with no line feed is still taken, and a trailing line feed adds no empty line.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A package, a bootloader and a configuration image in a temporary directory.
class LoadCommandTest : public ::testing::Test {
 protected:
  // 64 sizes of 3000 each. The outputs show the entry points' third field acting as the sync
  // count: main with 0 gives releases=1, step with 5 gives syncs=5 and releases=6, and huge with
  // 0xffffffff gives 4294967296. Of the two step entries, the first is used.
  LoadCommandTest() : app_(testing_support::loadable_application(std::vector<std::size_t>(64, 3000), 11)) {
    app_.entry_points = {{"main", 1, 0}, {"step", 2, 5}, {"step", 3, 9}, {"huge", 4, 0xffffffff}};
    // Its single loaded segment of 0x400 bytes is what the end state reports as bootloader
    // bytes=1024.
    ElfBuilder bootloader(ElfOptions{.type = 2, .entry = 0x4c000});
    bootloader.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x11));
    const auto bytes = bootloader.build().bytes;
    write_file(dir_ / "boot.elf", std::string(bytes.begin(), bytes.end()));
    // One register write: 0x4000 <- 0xabcd.
    write_file(dir_ / "config.bin", std::string("IPUCFG1\0\1\0\0\0\0\x40\0\0\xcd\xab\0\0", 20));
  }

  ProcessResult load(std::vector<std::string> options = {}, std::map<std::string, std::string> env = {}) {
    // Written on every call, so edits a test makes to app_ reach the command.
    app_.write(ipu::package::File::create(dir_ / "app.tvx"));
    std::vector<std::string> args = {"load", (dir_ / "app.tvx").string(), (dir_ / "boot.elf").string(),
                                     (dir_ / "config.bin").string()};
    args.insert(args.end(), options.begin(), options.end());
    // Always set, replacing any value the caller passed, so trace() reads this run's file.
    env["TARVEX_SIM_TRACE"] = (dir_ / "trace").string();
    return run_tarvex_sim(args, env);
  }
  // What the driver did, without the device's end state.
  std::string trace() const {
    const std::string text = read_file(dir_ / "trace");
    // If the end-state mark is absent, find returns npos and the whole text is kept.
    return text.substr(0, text.find("bootloader bytes="));
  }
  std::vector<std::string> end_state() const { return lines_from(read_file(dir_ / "trace"), "bootloader bytes="); }
  // What the device saw after the transport was given back.
  std::vector<std::string> after_loading() const { return lines_from(trace(), "unmap host 0x2842000"); }

  // The device's end state after loading every tile of the package.
  std::vector<std::string> loaded_state(const std::string& final_mark, bool released) const {
    std::vector<std::string> lines = {"bootloader bytes=1024 tiles=64"};
    for (const auto& tile : app_.tiles) {
      std::vector<std::uint8_t> payload = app_.tile_image(tile.physical_tile);
      // Each payload is padded with zeros to whole frames of 992 bytes and to at least 17 frames.
      // For example, a 3000-byte image gives (3000+991)/992 = 4 frames, raised to 17, so 16864
      // bytes are hashed.
      payload.resize(std::max<std::size_t>((payload.size() + 991) / 992, 17) * 992, 0);
      lines.push_back(fmt::format("loaded tile {} frames={} sha256={}", tile.physical_tile, payload.size() / 992,
                                  ipu::platform::to_hex(ipu::platform::sha256(payload))));
    }
    lines.push_back("final mark " + final_mark);
    lines.push_back(released ? "released" : "not released");
    lines.push_back("attached at exit: none");
    return lines;
  }

  TempDir dir_;
  Application app_;
};

std::string released(const std::string& entry) {
  return info(fmt::format("application startup released entry=\"{}\"", entry));
}

std::string read_records() {
  // The records printed before the device is opened, which is all a run prints when an input file
  // is missing.
  return info("starting command") + info("reading application package") +
         info("application package read tiles=64 blobs=64 compiler=\"0.1.0\"");
}

std::string preamble_records() {
  // The configuration image holds one write, hence register_writes=1.
  return read_records() + info("opening IPU device path=\"/dev/ipu0\"") +
         info("IPU device attached path=\"/dev/ipu0\"") + info("initializing IPU device") +
         info("IPU device initialized") + info("replaying device configuration register_writes=1");
}

TEST_F(LoadCommandTest, LoadsReleasesAndReturns) {
  const ProcessResult r = load();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(strip_timestamps(r.out),
            preamble_records() + info("loading application tile_count=64 final_mark=0") +
                info("application loaded and initial synchronization completed tile_count=64") + released("main") +
                "tiles=64 entry=main releases=1 directLoad=PASS\n" + info("command completed"));
  // No credits for an entry point without external syncs; the device goes last.
  EXPECT_EQ(after_loading(), (std::vector<std::string>{"unmap host 0x2842000", "write 0x3044 0x800",
                                                       "write 0x302c 0x1", "unmap bar 0x80000", "close"}));
  // Opening the device is the first thing the driver does.
  EXPECT_TRUE(trace().starts_with("open /dev/ipu0 flags=0x80002 blocked=all\n")) << trace().substr(0, 80);
  // The final mark 0 sends the batch count; no violation, nothing leaked.
  EXPECT_EQ(end_state(), loaded_state("1", true));
}

TEST_F(LoadCommandTest, EntryCreditsBreakOnSyncAndFinalMark) {
  // Tile 7 is given twice and tile 9 once. The trace sets tile 7's register twice, so repeats are
  // not dropped. The registers follow 0x30014 + 0x40 × tile: 7 gives 0x301d4 and 9 gives 0x30254.
  const ProcessResult r =
      load({"--entry", "step", "--break-on-sync-tile", "7", "--final-mark", "31", "--break-on-sync-tile", "7",
            "--break-on-sync-tile", "9"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(strip_timestamps(r.out),
            preamble_records() + info("loading application tile_count=64 final_mark=31") +
                info("application loaded and initial synchronization completed tile_count=64") + released("step") +
                info("application device sync credits preloaded syncs=5 entry=\"step\"") +
                "tiles=64 entry=step releases=6 directLoad=PASS\n" + info("command completed"));
  // The break registers are set after the 0x3044 write and before the release write to 0x302c, and
  // the credit write 0x3030 0x5 comes after the release.
  EXPECT_EQ(after_loading(),
            (std::vector<std::string>{"unmap host 0x2842000", "write 0x3044 0x800", "read 0x301d4 = 0x0",
                                      "write 0x301d4 0x20", "read 0x301d4 = 0x20", "write 0x301d4 0x20",
                                      "read 0x30254 = 0x0", "write 0x30254 0x20", "write 0x302c 0x1",
                                      "write 0x3030 0x5", "unmap bar 0x80000", "close"}));
  EXPECT_EQ(end_state(), loaded_state("31", true));
}

TEST_F(LoadCommandTest, LargestSyncCountShowsItsTrueSum) {
  const ProcessResult r = load({"--entry", "huge"});
  EXPECT_EQ(r.status, 0);
  // 0xffffffff syncs plus the one release give 2^32, printed without wrapping at 32 bits.
  EXPECT_NE(r.out.find("tiles=64 entry=huge releases=4294967296 directLoad=PASS\n"), std::string::npos) << r.out;
  // Index 3 comes after unmap host, the 0x3044 write and the release write; the register gets the
  // full 32-bit count.
  EXPECT_EQ(after_loading().at(3), "write 0x3030 0xffffffff");
}

// An entry point name the package chose, or one typed, reaches the terminal only as text: the
// result line stays one line, as the log record does, and the report quotes it escaped.
TEST_F(LoadCommandTest, EntryNamesAreShownEscaped) {
  app_.entry_points[0].name = "ma\x1b]0;x\x07in\nnext";
  const ProcessResult r = load();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The escaped name appears both inside the record's quotes and in the result line.
  EXPECT_TRUE(strip_timestamps(r.out).ends_with(released("ma\\u{1b}]0;x\\u{7}in\\nnext") +
                                                "tiles=64 entry=ma\\u{1b}]0;x\\u{7}in\\nnext releases=1 "
                                                "directLoad=PASS\n" +
                                                info("command completed")))
      << r.out;

  // A name typed on the command line that matches no entry is quoted escaped in the error too.
  const ProcessResult unknown = load({"--entry", "n\x1b[2J\ro"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: unknown entry point n\\u{1b}[2J\\ro\n");
}

TEST_F(LoadCommandTest, EntryIsChosenOnlyAfterLoading) {
  const ProcessResult r = load({"--entry", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown entry point nope\n");
  // The name is looked up only after the load, so the last record is the load's own.
  EXPECT_TRUE(strip_timestamps(r.out).ends_with(
      info("application loaded and initial synchronization completed tile_count=64")));
  // Loaded, never released.
  EXPECT_EQ(after_loading(), (std::vector<std::string>{"unmap host 0x2842000", "unmap bar 0x80000", "close"}));
  // The end state matches a good run, final mark 1 included, except that the release never
  // happened.
  EXPECT_EQ(end_state(), loaded_state("1", false));

  // With no entry points the failure also comes after loading, with the same teardown.
  app_.entry_points.clear();
  const ProcessResult none = load();
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: package has no entry point\n");
  EXPECT_EQ(after_loading(), (std::vector<std::string>{"unmap host 0x2842000", "unmap bar 0x80000", "close"}));
}

TEST_F(LoadCommandTest, BreakOnSyncTileOutsideTheWindowStopsBeforeTheRelease) {
  // Tile 3 maps to 0x300d4 and is set. Tile 5120 maps to 0x30014 + 0x40 × 5120 = 0x80014, and the
  // command fails on that offset before any release.
  const ProcessResult r = load({"--break-on-sync-tile", "3", "--break-on-sync-tile", "5120"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid device data: configuration offset 0x80014\n");
  EXPECT_EQ(after_loading(), (std::vector<std::string>{"unmap host 0x2842000", "write 0x3044 0x800",
                                                       "read 0x300d4 = 0x0", "write 0x300d4 0x20",
                                                       "unmap bar 0x80000", "close"}));
}

TEST_F(LoadCommandTest, DeviceConfigurationWritesInPackageOrder) {
  // Three writes whose order must survive; the debug records and the trace show each one.
  app_.device_config_writes = {{0x3044, 0x800}, {0x100, 0xdeadbeef}, {0x104, 0}};
  // Debug records for tarvex, info for everything else.
  const ProcessResult r = load({}, {{"TARVEX_LOG", "tarvex=debug,info"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(strip_timestamps(r.out),
            preamble_records() + record("DEBUG", "applied application device configuration offset=0x3044 value=0x00000800") +
                record("DEBUG", "applied application device configuration offset=0x100 value=0xdeadbeef") +
                record("DEBUG", "applied application device configuration offset=0x104 value=0x00000000") +
                info("loading application tile_count=64 final_mark=0") +
                info("application loaded and initial synchronization completed tile_count=64") + released("main") +
                "tiles=64 entry=main releases=1 directLoad=PASS\n" + info("command completed"));
  // After the configuration image, before the bootloader.
  EXPECT_EQ(lines_from(trace(), "write 0x4000 0xabcd").at(1), "write 0x3044 0x800");
  EXPECT_EQ(lines_from(trace(), "write 0x4000 0xabcd").at(2), "write 0x100 0xdeadbeef");
  EXPECT_EQ(lines_from(trace(), "write 0x4000 0xabcd").at(3), "write 0x104 0x0");
  // Directly after the package's last write, so nothing runs between the package's writes and this
  // one.
  EXPECT_EQ(lines_from(trace(), "write 0x4000 0xabcd").at(4), "write 0x2068 0x0");
}

TEST_F(LoadCommandTest, MissingFilesFailBeforeTheDeviceIsOpened) {
  for (const char* name : {"boot.elf", "config.bin"}) {
    // Each pass removes one file and puts it back at the end, so the next pass starts with both
    // files in place.
    SCOPED_TRACE(name);
    const std::string kept = read_file(dir_ / name);
    fs::remove(dir_ / name);
    const ProcessResult r = load();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
    // Only the records of reading the package appear, so the missing file is found before the
    // device is opened.
    EXPECT_EQ(strip_timestamps(r.out), read_records());
    // The simulated device was never reached.
    EXPECT_EQ(read_file(dir_ / "trace"), "bootloader bytes=0 tiles=0\nfinal mark none\nnot released\nattached at exit: none\n");
    write_file(dir_ / name, kept);
  }
}

TEST_F(LoadCommandTest, BadBootloaderIsRefusedAfterTheDeviceIsConfigured) {
  // The package's write to 0x100 shows the device was configured before the bootloader was parsed;
  // teardown follows at once.
  write_file(dir_ / "boot.elf", "not an ELF file");
  app_.device_config_writes = {{0x100, 1}};
  const ProcessResult r = load();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ELF error: ")) << r.err;
  EXPECT_EQ(lines_from(trace(), "write 0x4000 0xabcd"),
            (std::vector<std::string>{"write 0x4000 0xabcd", "write 0x100 0x1", "unmap bar 0x80000", "close"}));
}

// What the device saw decides the run: the command succeeds, yet a broken rule ends the program
// with status 3 and its sentence on standard error, with or without a trace file.
TEST_F(LoadCommandTest, BrokenDeviceRuleEndsTheRunWithStatus3) {
  // Run directly, not through load(), so TARVEX_SIM_TRACE is not set and the rule is checked
  // without a trace file.
  app_.write(ipu::package::File::create(dir_ / "app.tvx"));
  const ProcessResult r = run_tarvex_sim(
      {"load", (dir_ / "app.tvx").string(), (dir_ / "boot.elf").string(), (dir_ / "config.bin").string(), "--entry",
       "step"},
      {{"TARVEX_LOG", "off"}, {"TARVEX_SIM", "register=0x3030:0x1"}});
  // The command finished and printed its result; only the exit status and the sentence on standard
  // error report the broken rule.
  EXPECT_EQ(r.out, "tiles=64 entry=step releases=6 directLoad=PASS\n");
  EXPECT_EQ(r.err, "simulated device: violation: credit written while 0x3030 holds 0x1\n");
  EXPECT_EQ(r.status, 3);
  // The upper half of 0x3030 does not hold a credit back.
  const ProcessResult upper = load({"--entry", "step"}, {{"TARVEX_SIM", "register=0x3030:0x10000"}});
  EXPECT_EQ(upper.err, "");
  EXPECT_EQ(upper.status, 0);
}

TEST_F(LoadCommandTest, DeviceErrorsComeUnchanged) {
  // The simulated device never acknowledges the mark, so the bootloader's first batch times out,
  // and the error carries the device's message unchanged.
  const ProcessResult r = load({}, {{"TARVEX_SIM", "mark-never-acknowledged"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1\n");
  // After the failing ioctl the driver still unmaps both regions and closes the device.
  const std::vector<std::string> tail = lines_from(trace(), "ioctl 0xc008ed0c 0");
  EXPECT_EQ(tail, (std::vector<std::string>{"ioctl 0xc008ed0c 0", "unmap host 0x2842000", "unmap bar 0x80000",
                                            "close"}));
}

}  // namespace
