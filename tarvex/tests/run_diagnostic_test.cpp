#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

// run-diagnostic end to end: the built program against the simulated device.
namespace {

using ipu::package::Application;
using ipu::package::Binding;
using ipu::package::RegionSlice;
using testing_support::ProcessResult;
using testing_support::strip_timestamps;
using testing_support::TempDir;
using Env = std::map<std::string, std::string>;

constexpr std::size_t kTiles = 64;

RegionSlice word(std::uint32_t tile, std::uint32_t address, std::uint64_t size = 4) {
  return {tile, address, 0, size};
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return {std::move(name), "u32", {static_cast<std::uint32_t>(slices.size())}, std::move(slices)};
}

// 64 loadable tiles; completion on tile 5 at 0x60000, three result words on tiles 5, 60 and 1
// (beyond what loading writes), an input binding "samples"; entry point "main" with 3 external
// syncs.
Application diagnostic_package() {
  Application app = testing_support::loadable_application(std::vector<std::size_t>(kTiles, 0x40), 7);
  app.entry_points[0].external_syncs = 3;
  app.inputs = {binding("samples", {word(5, 0x4c300)})};
  app.outputs = {binding("completion", {word(5, 0x60000)}),
                 binding("result", {word(5, 0x60100), word(60, 0x60104), word(1, 0x70000)}),
                 binding("wide", {word(1, 0x70000), word(60, 0x60104, 8)})};
  return app;
}

std::vector<std::uint8_t> bootloader_elf() {
  testing_support::ElfBuilder builder(testing_support::ElfOptions{.type = 2, .entry = 0x4c000});
  builder.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x5a));
  return builder.build().bytes;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The trace's events from the last that starts with `first` to the device node's close; what
// the device ended with follows it.
std::vector<std::string> lines_from(const std::string& trace, const std::string& first) {
  const std::vector<std::string> all = split_lines(trace);
  const auto close = std::find(all.begin(), all.end(), "close");
  auto start = close;
  for (auto it = all.begin(); it != close; ++it)
    if (it->starts_with(first)) start = it;
  return {start, close == all.end() ? close : close + 1};
}

// The files of one run in a temporary directory.
class DiagnosticRun {
 public:
  explicit DiagnosticRun(const Application& app) {
    app.write(ipu::package::File::create(dir_ / "app.pkg"));
    const auto elf = bootloader_elf();
    testing_support::write_file(dir_ / "boot.elf", std::string(elf.begin(), elf.end()));
    testing_support::write_file(dir_ / "config.bin", std::string("IPUCFG1\0\0\0\0\0", 12));
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs with the simulator items `sim`; the device must report no broken rule and no leak
  // beyond the `expected` lines.
  ProcessResult run(const std::vector<std::string>& options, const std::string& sim = "",
                    const std::vector<std::string>& expected = {}) const {
    std::vector<std::string> args{"run-diagnostic", path("app.pkg"), path("boot.elf"), path("config.bin")};
    args.insert(args.end(), options.begin(), options.end());
    ProcessResult result =
        testing_support::run_tarvex_sim(args, {{"TARVEX_SIM", sim}, {"TARVEX_SIM_TRACE", path("trace")}});
    std::vector<std::string> complaints;
    for (const std::string& line : split_lines(trace()))
      if (line.starts_with("violation: ") || line.starts_with("leaked ")) complaints.push_back(line);
    EXPECT_EQ(complaints, expected);
    return result;
  }
  std::string trace() const { return testing_support::read_file(dir_ / "trace"); }

 private:
  TempDir dir_;
};

std::string record(const std::string& text, const char* level = " INFO") {
  return fmt::format("TIMESTAMP {} command{{command=\"run-diagnostic\"}}: {}\n", level, text);
}

std::string package_read(const Application& app) {
  return record("starting command") + record("reading application package") +
         record(fmt::format("application package read tiles={} blobs={} compiler=\"0.1.0\"", app.tiles.size(),
                            app.blobs.size()));
}

// Every record up to the loaded application.
std::string loaded(const Application& app) {
  return package_read(app) + record("opening IPU device path=\"/dev/ipu0\"") +
         record("IPU device attached path=\"/dev/ipu0\"") + record("initializing IPU device") +
         record("IPU device initialized") + record("replaying device configuration register_writes=0") +
         record("loading application tile_count=64 final_mark=0") +
         record("application loaded and initial synchronization completed tile_count=64");
}

std::string timed_out(const std::string& states, const std::string& diagnostics) {
  return record(fmt::format("diagnostic application did not complete states={} context_diagnostics={} "
                            "error=diagnostic completion timed out",
                            states, diagnostics),
                "ERROR");
}

// A failed run; one whose device saw broken rules (`complaints`) says so after the error report
// and ends with status 3.
void expect_failure(const ProcessResult& r, const std::string& out, const std::string& error,
                    const std::vector<std::string>& complaints = {}) {
  EXPECT_EQ(strip_timestamps(r.out), out);
  std::string err = "Error: " + error + "\n";
  for (const std::string& line : complaints) err += "simulated device: " + line + "\n";
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, complaints.empty() ? 1 : 3);
}


const std::string kIdleStates =
    "[[64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0]]";

// The entry point and the binding are checked before the bootloader and configuration files are
// read, so missing files are never reached.
TEST(RunDiagnostic, OwnChecksComeBeforeAnyOtherFile) {
  Application no_entry = diagnostic_package();
  no_entry.entry_points.clear();
  struct Case {
    const char* name;
    Application app;
    std::string binding;
    const char* error;
  };
  const Case cases[] = {
      {"input binding", diagnostic_package(), "samples", "unknown output binding samples"},
      {"no such binding", diagnostic_package(), "Result", "unknown output binding Result"},
      {"no entry point", no_entry, "result", "package has no entry point"},
      // A typed name is quoted escaped.
      {"name with control bytes", diagnostic_package(), "re\x1b[2Jsult\r",
       "unknown output binding re\\u{1b}[2Jsult\\r"},
  };
  for (const Case& c : cases) {
    const DiagnosticRun files(c.app);
    const ProcessResult r = testing_support::run_tarvex_sim(
        {"run-diagnostic", files.path("app.pkg"), files.path("missing.elf"), files.path("missing.bin"), c.binding});
    expect_failure(r, package_read(c.app), c.error);
  }
}

TEST(RunDiagnostic, TimeOutOfAnIdleDeviceLogsItsPictureAndFails) {
  const DiagnosticRun files(diagnostic_package());
  const ProcessResult r = files.run({"result", "--break-on-sync-tile", "3"});
  expect_failure(r, loaded(diagnostic_package()) + timed_out(kIdleStates, "[]"), "diagnostic completion timed out");
  // After loading: tile 3 armed, 0x3044, the credits, the release, then the completion tile's
  // state and nothing written but through the tile debug windows.
  const auto after = lines_from(files.trace(), "read 0x300d4");
  // The wait ends at the first read at or after its 10 s deadline: reads take 1 us.
  std::vector<std::string> expected{"read 0x300d4 = 0x0", "write 0x300d4 0x20", "write 0x3044 0x800",
                                    "write 0x3030 0x3",   "write 0x302c 0x1",   "99010 times: read 0x30140 = 0x0; sleep 100",
                                    "read 0x30140 = 0x0"};
  for (std::uint32_t tile = 0; tile < kTiles; ++tile)
    expected.push_back(fmt::format("7 times: read 0x{:x} = 0x0", 0x30000 + 0x40 * tile));
  for (const std::uint32_t tile : {0, 2, 32, 53, 63})
    expected.push_back(fmt::format("2 times: read 0x{:x} = 0x0", 0x30000 + 0x40 * tile));
  expected.insert(expected.end(), {"unmap bar 0x80000", "close"});
  EXPECT_EQ(after, expected);
}

// A package tile number above 0xffff is refused where it reaches the tile debug interface; it is
// never read as the tile its low 16 bits name. The simulated device has no such tile either and
// says so when it is loaded.
std::vector<std::string> no_such_tile(int slot) {
  return {fmt::format("violation: tile batch 0: slot {} names tile 65536 beyond the device", slot),
          "violation: 63 tiles loaded, the autoloader placed the bootloader into 64"};
}

TEST(RunDiagnostic, TileNumbersBeyondTheDebugWindowAreRefused) {
  const std::string error = "invalid device data: physical tile 65536 is outside the tile debug window";
  {
    // The completion tile: after the release, before its state is read.
    Application app = diagnostic_package();
    app.tiles[0].physical_tile = 0x10000;
    app.outputs[0].slices[0].tile = 0x10000;
    const DiagnosticRun files(app);
    const ProcessResult r = files.run({"result"}, "", no_such_tile(0));
    expect_failure(r, loaded(app), error, no_such_tile(0));
    // Nothing is read after the release; tile 0 is not read in its place.
    EXPECT_EQ(lines_from(files.trace(), "write 0x3044"),
              (std::vector<std::string>{"write 0x3044 0x800", "write 0x3030 0x3", "write 0x302c 0x1",
                                        "unmap bar 0x80000", "close"}));
  }
  {
    // A package tile of the state counts: the tiles before it have been read, no ERROR event.
    Application app = diagnostic_package();
    app.tiles[2].physical_tile = 0x10000;
    const DiagnosticRun files(app);
    const ProcessResult r = files.run({"result"}, "", no_such_tile(2));
    expect_failure(r, loaded(app), error, no_such_tile(2));
    EXPECT_EQ(lines_from(files.trace(), "read 0x30140"),
              (std::vector<std::string>{"read 0x30140 = 0x0", "7 times: read 0x30000 = 0x0",
                                        "7 times: read 0x30040 = 0x0", "unmap bar 0x80000", "close"}));
  }
}

TEST(RunDiagnostic, CompletionBindingIsLookedForAfterTheRelease) {
  Application without = diagnostic_package();
  without.outputs.erase(without.outputs.begin());
  without.inputs.push_back(binding("completion", {word(5, 0x4c100)}));
  Application empty = diagnostic_package();
  empty.outputs[0].slices.clear();
  for (const Application& app : {without, empty}) {
    const DiagnosticRun files(app);
    const ProcessResult r = files.run({"result"});
    expect_failure(r, loaded(app), "package has no completion binding");
    const auto after = lines_from(files.trace(), "write 0x3044");
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
              (std::vector<std::string>{"write 0x3044 0x800", "write 0x3030 0x3", "write 0x302c 0x1"}));
  }
}

// ---- with the application model's script ------------------------------------------------------

// The finished application: context 0 of tile 5 stopped in state 3 at `when` (at once after the
// release unless given) with `completion` in its completion word; result words 0xdeadbeef, 7 and
// 0; tile 60 still running and tile 1 stopped.
std::string finished(std::uint32_t completion = 1, const std::string& when = "@release+0") {
  return fmt::format(
      "tile-state=5:0:3{} tile-word=5:0x60000:{} tile-word=5:0x60100:0xdeadbeef tile-word=60:0x60104:7 "
      "tile-word=1:0x70000:0 tile-state=60:0:1 tile-state=1:0:2",
      when, completion);
}

const std::string kResultLines =
    "binding=result slice=0 physicalTile=5 value=3735928559\n"
    "binding=result slice=1 physicalTile=60 value=7\n"
    "binding=result slice=2 physicalTile=1 value=0\n";

TEST(RunDiagnostic, CompletedAtTheFirstReadPrintsEverySliceWithoutSleeping) {
  const Application app = diagnostic_package();
  const DiagnosticRun files(app);
  const ProcessResult r = files.run({"result"}, finished());
  EXPECT_EQ(strip_timestamps(r.out), loaded(app) + kResultLines + record("command completed"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto after = lines_from(files.trace(), "write 0x302c 0x1");
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[1], "read 0x30140 = 0x3");
  EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                           [](const std::string& line) { return line.find("sleep") != std::string::npos; }));
}

// The binding's name is shown escaped: each result line stays one line.
TEST(RunDiagnostic, BindingNameIsShownEscaped) {
  Application app = diagnostic_package();
  const std::string name = "r\x1b]0;x\x07\ns";
  for (auto& binding : app.outputs)
    if (binding.name == "result") binding.name = name;
  const DiagnosticRun files(app);
  const ProcessResult r = files.run({name, "--slice", "1"}, finished());
  EXPECT_EQ(strip_timestamps(r.out),
            loaded(app) + "binding=r\\u{1b}]0;x\\u{7}\\ns slice=1 physicalTile=60 value=7\n" +
                record("command completed"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(RunDiagnostic, CompletedLaterIsWaitedFor) {
  const Application app = diagnostic_package();
  const DiagnosticRun files(app);
  // State 2 first: it does not end the wait.
  const ProcessResult r =
      files.run({"result", "--slice", "2", "--slice", "0", "--slice", "2"},
                finished(1, "@release+5000") + " tile-state=5:0:2@release+1000");
  EXPECT_EQ(strip_timestamps(r.out), loaded(app) +
                                         "binding=result slice=2 physicalTile=1 value=0\n"
                                         "binding=result slice=0 physicalTile=5 value=3735928559\n"
                                         "binding=result slice=2 physicalTile=1 value=0\n" +
                                         record("command completed"));
  EXPECT_EQ(r.status, 0);
  // Polled every 100 us (a read takes 1 us): state 2 is seen from 1 ms on, state 3 from 5 ms.
  const auto after = lines_from(files.trace(), "write 0x302c 0x1");
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
            (std::vector<std::string>{"write 0x302c 0x1", "10 times: read 0x30140 = 0x0; sleep 100",
                                      "40 times: read 0x30140 = 0x2; sleep 100", "read 0x30140 = 0x3"}));
}

TEST(RunDiagnostic, CompletionWordOtherThanOneIsATrap) {
  for (const std::uint32_t completion : {0u, 2u}) {
    const Application app = diagnostic_package();
    const DiagnosticRun files(app);
    expect_failure(files.run({"result"}, finished(completion)), loaded(app),
                   "coordinator trapped before storing completion");
  }
}

// Slice indices and sizes are looked at only after completion; lines before a bad slice stay.
TEST(RunDiagnostic, BadSlicesFailAfterTheLinesBeforeThem) {
  const Application app = diagnostic_package();
  struct Case {
    std::vector<std::string> args;
    std::string lines;
    std::string error;
  };
  const Case cases[] = {
      {{"result", "--slice", "3"}, "", "binding slice 3 is out of range"},
      {{"result", "--slice", "1", "--slice", "3"}, "binding=result slice=1 physicalTile=60 value=7\n",
       "binding slice 3 is out of range"},
      {{"wide"}, "binding=wide slice=0 physicalTile=1 value=0\n", "diagnostic binding slices must contain one u32"},
  };
  for (const Case& c : cases) {
    const DiagnosticRun files(app);
    expect_failure(files.run(c.args, finished()), loaded(app) + c.lines, c.error);
  }
  // An index out of range fails only after the application completed.
  const DiagnosticRun files(app);
  expect_failure(files.run({"result", "--slice", "3"}), loaded(app) + timed_out(kIdleStates, "[]"),
                 "diagnostic completion timed out");
}

TEST(RunDiagnostic, ZeroCreditsAreStillWrittenAfterTheArmedTiles) {
  Application app = diagnostic_package();
  app.entry_points[0].external_syncs = 0;
  const DiagnosticRun files(app);
  const ProcessResult r = files.run({"result", "--slice", "0", "--break-on-sync-tile", "7", "--break-on-sync-tile",
                                     "2", "--break-on-sync-tile", "7"},
                                    finished());
  EXPECT_EQ(strip_timestamps(r.out),
            loaded(app) + "binding=result slice=0 physicalTile=5 value=3735928559\n" + record("command completed"));
  const auto after = lines_from(files.trace(), "unmap host 0x2842000");
  ASSERT_GE(after.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.begin() + 11),
            (std::vector<std::string>{"read 0x301d4 = 0x0", "write 0x301d4 0x20", "read 0x30094 = 0x0",
                                      "write 0x30094 0x20", "read 0x301d4 = 0x20", "write 0x301d4 0x20",
                                      "write 0x3044 0x800", "write 0x3030 0x0", "write 0x302c 0x1",
                                      "read 0x30140 = 0x3"}));
}

// Package tiles 100 to 163, so that no diagnostic tile is a package tile.
Application renumbered_package() {
  Application app = diagnostic_package();
  for (auto& tile : app.tiles) tile.physical_tile += 100;
  for (auto& binding : app.outputs)
    for (auto& slice : binding.slices) slice.tile += 100;
  app.inputs.clear();
  return app;
}

TEST(RunDiagnostic, TimeOutPictureCountsStatesPerContextAndDescribesStoppedDiagnosticContexts) {
  const Application app = renumbered_package();
  const DiagnosticRun files(app);
  const std::string script =
      // Package tiles in mixed states.
      "tile-state=100:0:1 tile-state=100:1:2 tile-state=100:6:3 tile-state=105:0:2 tile-state=105:1:2 "
      "tile-state=163:0:1 tile-state=163:3:3@release+20 "
      // Diagnostic tiles: 0 with context 0 stopped; 2 with context 1 stopped in a floating-point
      // exception; 32 running; 53 with both stopped (an instruction break); 63 only context 2.
      "tile-state=0:0:3 tile-regs=0:0:1234:0:0:0 tile-state=0:1:1 "
      "tile-state=2:1:2 tile-regs=2:1:4321:0x57:7:9 "
      "tile-state=32:0:1 tile-state=32:1:1 "
      "tile-state=53:0:2 tile-regs=53:0:0x4c010:0:0:0 tile-state=53:1:3 "
      "tile-regs=53:1:0x4c800:0x1f0:0xffffffff:0x80000000 "
      "tile-state=63:2:3";
  expect_failure(files.run({"result"}, script),
                 loaded(app) + timed_out("[[61, 2, 1, 0], [62, 0, 2, 0], [64, 0, 0, 0], [63, 0, 0, 1], "
                                         "[64, 0, 0, 0], [64, 0, 0, 0], [63, 0, 0, 1]]",
                                         "[(0, 0, 0, 1234, 0, 0), (2, 1, 5, 4321, 7, 9), (53, 0, 0, 311312, 0, 0), "
                                         "(53, 1, 15, 313344, 4294967295, 2147483648)]"),
                 "diagnostic completion timed out");
}

TEST(RunDiagnostic, DeviceErrorWhileTakingThePictureReplacesTheTimeOut) {
  const Application app = renumbered_package();
  const DiagnosticRun files(app);
  expect_failure(files.run({"result"}, "tile-state=2:1:2 tdi-status=5:1"), loaded(app),
                 "invalid device data: TDI instruction failed with status 0x5");
}

}  // namespace
