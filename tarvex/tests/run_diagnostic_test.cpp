#include <gtest/gtest.h>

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

// 64 loadable tiles; completion on tile 5 at 0x4c100, three result words on tiles 5, 60 and 1,
// an input binding "samples"; entry point "main" with 3 external syncs.
Application diagnostic_package() {
  Application app = testing_support::loadable_application(std::vector<std::size_t>(kTiles, 0x40), 7);
  app.entry_points[0].external_syncs = 3;
  app.inputs = {binding("samples", {word(5, 0x4c300)})};
  app.outputs = {binding("completion", {word(5, 0x4c100)}),
                 binding("result", {word(5, 0x4c200), word(60, 0x4c204), word(1, 0x50000)})};
  return app;
}

std::vector<std::uint8_t> bootloader_elf() {
  testing_support::ElfBuilder builder(testing_support::ElfOptions{.type = 2, .entry = 0x4c000});
  builder.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x5a));
  return builder.build().bytes;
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
  ProcessResult run(const std::vector<std::string>& options, const std::string& sim = "") const {
    std::vector<std::string> args{"run-diagnostic", path("app.pkg"), path("boot.elf"), path("config.bin")};
    args.insert(args.end(), options.begin(), options.end());
    ProcessResult result =
        testing_support::run_tarvex_sim(args, {{"TARVEX_SIM", sim}, {"TARVEX_SIM_TRACE", path("trace")}});
    // The device saw no broken protocol rule and nothing was left open.
    const std::string report = trace();
    EXPECT_EQ(report.find("violation"), std::string::npos) << report.substr(report.find("violation"));
    EXPECT_EQ(report.find("leaked"), std::string::npos) << report.substr(report.find("leaked"));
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

void expect_failure(const ProcessResult& r, const std::string& out, const std::string& error) {
  EXPECT_EQ(strip_timestamps(r.out), out);
  EXPECT_EQ(r.err, "Error: " + error + "\n");
  EXPECT_EQ(r.status, 1);
}

// The trace lines from the last that starts with `first`.
std::vector<std::string> lines_from(const std::string& trace, const std::string& first) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < trace.size()) {
    const std::size_t end = trace.find('\n', at);
    std::string line = trace.substr(at, end - at);
    at = end == std::string::npos ? trace.size() : end + 1;
    if (line.starts_with(first)) lines.clear();
    if (line.starts_with(first) || !lines.empty()) lines.push_back(std::move(line));
  }
  return lines;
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
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 6),
            (std::vector<std::string>{"read 0x300d4 = 0x0", "write 0x300d4 0x20", "write 0x3044 0x800",
                                      "write 0x3030 0x3", "write 0x302c 0x1", "read 0x30140 = 0x0"}));
}

// A package tile number above 0xffff is refused where it reaches the tile debug interface; it is
// never read as the tile its low 16 bits name.
TEST(RunDiagnostic, TileNumbersBeyondTheDebugWindowAreRefused) {
  const std::string error = "invalid device data: physical tile 65536 is outside the tile debug window";
  {
    // The completion tile: after the release, before its state is read.
    Application app = diagnostic_package();
    app.tiles[0].physical_tile = 0x10000;
    app.outputs[0].slices[0].tile = 0x10000;
    const DiagnosticRun files(app);
    const ProcessResult r = files.run({"result"});
    expect_failure(r, loaded(app), error);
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
    const ProcessResult r = files.run({"result"});
    expect_failure(r, loaded(app), error);
    std::vector<std::string> tail{"read 0x30140 = 0x0"};
    tail.insert(tail.end(), 7, "read 0x30000 = 0x0");
    tail.insert(tail.end(), 7, "read 0x30040 = 0x0");
    tail.insert(tail.end(), {"unmap bar 0x80000", "close"});
    EXPECT_EQ(lines_from(files.trace(), "read 0x30140"), tail);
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

}  // namespace
