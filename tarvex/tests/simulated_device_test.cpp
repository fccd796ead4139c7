// What the simulated device itself promises the device runs: each credit wait is held to the
// device's limit, a trace it cannot write fails the run, and runs that end as they should (a
// detach the device failed, a configuration image that writes the tile debug window) are clean.
#include <gtest/gtest.h>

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
// point's nine syncs serve run-output as well.
pkg::Application device_application() {
  pkg::Application app = one_batch_application();
  app.entry_points = {pkg::EntryPoint{"main", 1, 9}};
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
};

// How long the host watched the credit the device never took, from the device's report.
long watched_us(const std::string& trace, std::uint32_t credit) {
  const std::string key = fmt::format("credit {} not taken, watched for ", credit);
  const std::size_t at = trace.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(trace.c_str() + at + key.size(), nullptr, 10);
}

// Each credit wait of the device runs gives up only after the 10 s that the device may take,
// measured in the device's own time from the write of the credit to the host's last look.
TEST(SimulatedDeviceTest, EachCreditWaitGivesUpAtTheDevicesLimit) {
  struct Case {
    const char* name;
    bool host_run;
    std::uint32_t stalled_credit;
    std::string error;
  };
  const std::string observed_1 = "device timeout: HSP register 0x3030: expected 0, observed 1";
  const Case cases[] = {
      {"host session start", true, 1, "Error: " + observed_1 + "\n"},
      {"host call phase", true, 2, "Error: device timeout: host call echo phase 0/1: " + observed_1 + "\n"},
      {"output run start", false, 1, "Error: " + observed_1 + "\n"},
      {"output phase", false, 5, "Error: host output phase 2\n\nCaused by:\n    " + observed_1 + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceRunFiles files;
    const auto result = c.host_run ? files.run("host-run", files.host_run(), fmt::format("stall-credit={}", c.stalled_credit))
                                   : files.run("run-output", files.run_output(), fmt::format("stall-credit={}", c.stalled_credit));
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.status, 1);
    const std::string trace = read_file(files.trace);
    const long watched = watched_us(trace, c.stalled_credit);
    EXPECT_GE(watched, 10'000'000);
    EXPECT_LT(watched, 10'000'200);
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
