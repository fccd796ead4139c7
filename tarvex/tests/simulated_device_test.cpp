// What the simulated device itself promises the device runs: each wait is held to the device's
// limit, a trace it cannot write fails the run, and runs that end as they should (a
// detach the device failed, a configuration image that writes the tile debug window) are clean.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_run_files.hpp"

namespace device_run_test {
namespace {

namespace pkg = ipu::package;
using testing_support::read_file;
using Lines = std::vector<std::string>;

// One call "echo" of one phase: 16 bytes in on page 0, 16 bytes out from page 1; the entry
// point's nine syncs serve run-output as well; a completion word on tile 5 and a result word on
// tile 6 serve run-diagnostic.
pkg::Application device_application() {
  pkg::Application app = one_batch_application();
  app.entry_points = {pkg::EntryPoint{"main", 1, 9}};
  app.outputs = {pkg::Binding{"completion", "u32", {1}, {pkg::RegionSlice{5, 0x60000, 0, 4}}},
                 pkg::Binding{"result", "u32", {1}, {pkg::RegionSlice{6, 0x60100, 0, 4}}}};
  app.host_exchange = {.startup_mark = 1,
                       .command_page = 0,
                       .command_offset = 0x800,
                       .pages = {pkg::HostPage{0, 4096}, pkg::HostPage{1, 4096}},
                       .attach_order = {0, 1},
                       .calls = {pkg::HostCall{"echo", 1, 1, {pkg::HostSlice{0, 0, 0, 16}}, {pkg::HostSlice{1, 0, 0, 16}}}}};
  return app;
}

struct DeviceRunFiles : RunFiles {
  DeviceRunFiles() : RunFiles(device_application()) { testing_support::write_file(path("in"), "sixteen bytes!!\n"); }
  Lines host_run() const { return {"--input", "echo=" + path("in"), "--output", "echo=" + path("out"), "echo"}; }
  Lines run_output() const { return {"-o", path("out")}; }
  // What follows the three files for `command`.
  Lines arguments(const std::string& command) const {
    if (command == "host-run") return host_run();
    if (command == "run-output") return run_output();
    if (command == "run-diagnostic") return {"result"};
    return {};
  }
};

// How long the host watched what the device never did, from the device's report: the line that
// begins with `what`; -1 without one.
long watched_us(const std::string& trace, const std::string& what) {
  const std::string key = what + ", watched for ";
  const std::size_t at = trace.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(trace.c_str() + at + key.size(), nullptr, 10);
}

// Each wait of the device runs gives up only at the device's limit, measured in the device's own
// time from the host's request (a mark, a credit, the release, an autoloader step, an instruction,
// a stop) to the host's last look: 10 s for a mark, a credit, the credits 0x3030 holds at the
// release and the application's completion, 2 s for an autoloader step, 100 ms for a tile debug
// instruction and for a context to stop. The device model holds the host to these too: a host
// that gives up earlier breaks its rule, and the run is not clean.
TEST(SimulatedDeviceTest, EachDeviceWaitGivesUpAtTheDevicesLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* command;
    std::string sim;
    std::string watched;  // the start of the device's line on what it never did
    std::chrono::microseconds limit;
    std::string error;
  };
  const std::string observed_1 = "device timeout: HSP register 0x3030: expected 0, observed 1";
  const std::string mark_1 = "device timeout: HSP register 0x302c: expected 0, observed 1";
  // The diagnostic application completes at once after its release.
  const std::string completes = "tile-state=5:0:3@release+0 tile-word=5:0x60000:1 ";
  const Case cases[] = {
      {"host session start", "host-run", "stall-credit=1", "credit 1 not taken", 10s, "Error: " + observed_1 + "\n"},
      {"host call phase", "host-run", "stall-credit=2", "credit 2 not taken", 10s,
       "Error: device timeout: host call echo phase 0/1: " + observed_1 + "\n"},
      {"output run start", "run-output", "stall-credit=1", "credit 1 not taken", 10s, "Error: " + observed_1 + "\n"},
      {"output phase", "run-output", "stall-credit=5", "credit 5 not taken", 10s,
       "Error: host output phase 2\n\nCaused by:\n    " + observed_1 + "\n"},
      {"output run bulk credits", "run-output", "stall-credit=2", "credit 2 not taken", 10s,
       "Error: device timeout: HSP register 0x3030: expected 0, observed 2\n"},
      {"host session release", "host-run", "register=0x3030:1", "credits held at the release not taken", 10s,
       "Error: " + observed_1 + "\n"},
      {"output run release", "run-output", "register=0x3030:1", "credits held at the release not taken", 10s,
       "Error: " + observed_1 + "\n"},
      {"tile batch mark", "load", "stall-mark=1", "mark 1 not answered", 10s,
       "Error: device timeout: bootloader batch 0: " + mark_1 + "\n"},
      {"execute sentinel mark", "load", "stall-mark=2", "mark 2 not answered", 10s,
       "Error: device timeout: execute sentinel: " + mark_1 + "\n"},
      {"initial sync mark", "load", "stall-mark=3", "mark 3 not answered", 10s,
       "Error: device timeout: application initial sync: " + mark_1 + "\n"},
      {"autoloader copying the bootloader", "load", "autoloader-busy=1", "autoloader step 1 busy", 2s,
       "Error: device timeout: hardware autoloader\n"},
      {"autoloader placing the bootloader", "load", "autoloader-busy=2", "autoloader step 2 busy", 2s,
       "Error: device timeout: hardware autoloader\n"},
      {"diagnostic completion", "run-diagnostic", "", "completion on tile 5 not seen", 10s,
       "Error: diagnostic completion timed out\n"},
      {"tile debug instruction", "run-diagnostic", completes + "tdi-status=0x8", "TDI instruction on tile 5 busy",
       100ms, "Error: device timeout: TDI instruction\n"},
      {"context stop", "run-diagnostic", completes + "tile-state=6:0:1 context-never-stops",
       "context 0 of tile 6 not stopped", 100ms, "Error: device timeout: stopping tile context\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceRunFiles files;
    const auto result = files.run(c.command, files.arguments(c.command), c.sim);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.status, 1);
    const long watched = watched_us(read_file(files.trace), c.watched);
    EXPECT_GE(watched, c.limit.count());
    EXPECT_LT(watched, c.limit.count() + 200);
    expect_clean_device(files.trace);
  }
}

// A trace that cannot be written is the simulator's own failure: a check reading it would find
// nothing and pass.
TEST(SimulatedDeviceTest, TraceThatCannotBeWrittenFailsTheRun) {
  struct Case {
    const char* trace;  // nullptr: the run's own file
    int status;
    std::string err;
  };
  const Case cases[] = {
      {nullptr, 0, ""},
      {"/dev/full", 70, "simulated device: cannot write the trace /dev/full: No space left on device\n"},
      {"/nonexistent/x", 70, "simulated device: cannot write the trace /nonexistent/x: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const DeviceRunFiles files;
    const std::string trace = c.trace == nullptr ? files.trace : c.trace;
    SCOPED_TRACE(trace);
    Lines argv{"host-run", files.package, files.bootloader, files.configuration};
    const Lines calls = files.host_run();
    argv.insert(argv.end(), calls.begin(), calls.end());
    const auto result = testing_support::run_tarvex_sim(
        argv, {{"TARVEX_LOG", "off"}, {"TARVEX_SIM", "page-copy=0:0:1:0:16@credit:2"}, {"TARVEX_SIM_TRACE", trace}});
    EXPECT_EQ(result.out, "hostCalls=1 directHostRun=PASS\n");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(read_file(files.path("out")), "sixteen bytes!!\n");
  }
}

// Device runs that end as they should leave the device without complaint: a detach that the
// device failed is ignored and the memory unmapped; a configuration image is replayed as it
// is, a write into a tile's context states included.
TEST(SimulatedDeviceTest, RunsThatEndAsTheyShouldAreClean) {
  struct Case {
    const char* name;
    const char* command;
    const char* sim;
    std::string configuration;
    const char* failed_detach;  // the trace line of the failed request, if any
  };
  const std::string tile_states("IPUCFG1\0\2\0\0\0\0\0\3\0\xff\0\0\0\x40\0\3\0\x01\0\0\0", 28);
  const Case cases[] = {
      {"load, transport detach fails", "load", "ioctl-error=0xc008ed0c:1:EIO", empty_configuration(),
       "ioctl 0xc008ed0c 0 -> -1 (errno 5)"},
      {"host run, transport detach fails", "host-run", "ioctl-error=0xc008ed0c:1:EIO page-copy=0:0:1:0:16@credit:2",
       empty_configuration(), "ioctl 0xc008ed0c 0 -> -1 (errno 5)"},
      {"host run, page detach fails", "host-run", "ioctl-error=0xc008ed0c:3:EIO page-copy=0:0:1:0:16@credit:2",
       empty_configuration(), "ioctl 0xc008ed0c 0 -> -1 (errno 5)"},
      {"output run, data page detach fails", "run-output", "ioctl-error=0xc008ed0c:2:EIO", empty_configuration(),
       "ioctl 0xc008ed0c 0 -> -1 (errno 5)"},
      {"load, context states configured", "load", "", tile_states, nullptr},
      {"host run, context states configured", "host-run", "page-copy=0:0:1:0:16@credit:2", tile_states, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceRunFiles files;
    testing_support::write_file(files.configuration, c.configuration);
    const std::string command = c.command;
    const Lines args = command == "host-run" ? files.host_run() : command == "run-output" ? files.run_output() : Lines{};
    const auto result = files.run(command, args, c.sim);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::string trace = read_file(files.trace);
    if (c.failed_detach != nullptr) {
      EXPECT_NE(trace.find(std::string(c.failed_detach) + "\n"), std::string::npos);
    }
    if (c.configuration.size() > 12) {
      EXPECT_NE(trace.find("write 0x30000 0xff\nwrite 0x30040 0x1\n"), std::string::npos);
    }
    if (command == "host-run") {
      EXPECT_EQ(read_file(files.path("out")), "sixteen bytes!!\n");
    }
    expect_clean_device(files.trace);
  }
}

}  // namespace
}  // namespace device_run_test
