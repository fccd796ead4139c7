/*
 * Tests the device-probe subcommand by running the program as a child process and comparing its
 * exit status, stderr, timestamp-stripped stdout and, where the simulator is used, its trace file.
 * Simulated runs get their register values and injected faults through TARVEX_SIM and name the
 * trace file through TARVEX_SIM_TRACE. A value-parameterised suite fails one step of the open
 * sequence per case, and its traces show which earlier steps are undone and in what order. Real
 * runs against paths that are no IPU check which step reports the error for each kind of path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/process.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_tarvex;
using testing_support::run_tarvex_sim;
using testing_support::strip_timestamps;
using testing_support::TempDir;

// What the trace states after the events when nothing was loaded.
const std::string kNothingLoaded =
    "bootloader bytes=0 tiles=0\nfinal mark none\nnot released\nattached at exit: none\n";

// Builds one expected log line as it reads after strip_timestamps: the literal TIMESTAMP, the INFO
// level, the device-probe command span and the message.
std::string log_line(const std::string& text) {
  return "TIMESTAMP  INFO command{command=\"device-probe\"}: " + text + "\n";
}

// The two log lines printed before any device step can fail; the failure tests expect exactly
// these, so nothing more may be logged once the open sequence breaks off.
std::string opened_logs(const std::string& path) {
  return log_line("starting command") + log_line("opening IPU device path=\"" + path + "\"");
}

// The OS cause is everything after the first ": ", so the operation text itself must not contain
// one. For example, "open IPU device: Permission denied (os error 13)" gives the cause "Permission
// denied (os error 13)" under the full text.
std::string os_error_report(const std::string& text) {
  const std::string os = text.substr(text.find(": ") + 2);
  return "Error: " + text + "\n\nCaused by:\n    " + os + "\n";
}

// The general-status values are printed as the low 16 bits in decimal: 0x12345 gives 0x2345 = 9029
// and 0xffff0007 gives 7. The control and autoloader registers are printed as eight hex digits, so
// 0 shows as 0x00000000.
TEST(DeviceProbeTest, PrintsTheFourRegistersAndOnlyOpensTheDevice) {
  TempDir dir;
  const auto trace = dir / "trace";
  const auto result = run_tarvex_sim(
      {"device-probe"},
      {{"TARVEX_SIM", "register=0x2000:0 register=0x2068:0xdeadbeef register=0x302c:0x12345 register=0x3030:0xffff0007"},
       {"TARVEX_SIM_TRACE", trace.string()}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(strip_timestamps(result.out),
            opened_logs("/dev/ipu0") + log_line("IPU device attached path=\"/dev/ipu0\"") +
                "ccsr=0x00000000 autoloader=0xdeadbeef gs1=9029 gs2=7 attach=PASS\n" + log_line("command completed"));
  // No signals blocked, no initialisation, no register written; the BAR is unmapped before the
  // node is closed.
  EXPECT_EQ(read_file(trace),
            "open /dev/ipu0 flags=0x80002 blocked=none\n"
            "map bar 0x80000\n"
            "ioctl 0xc008ed0a 0\n"
            "ioctl 0xc008ed0e 0\n"
            "read 0x2000 = 0x0\n"
            "read 0x2068 = 0xdeadbeef\n"
            "read 0x302c = 0x12345\n"
            "read 0x3030 = 0xffff0007\n"
            "unmap bar 0x80000\n"
            "close\n" +
                kNothingLoaded);
}

// Without a TARVEX_SIM value every register reads as zero. Only the first trace line is compared;
// it is exactly 42 characters long including its newline.
TEST(DeviceProbeTest, OpensTheGivenDevice) {
  TempDir dir;
  const auto trace = dir / "trace";
  const auto result =
      run_tarvex_sim({"device-probe", "--device", "/dev/ipu3"}, {{"TARVEX_SIM_TRACE", trace.string()}});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("ccsr=0x00000000 autoloader=0x00000000 gs1=0 gs2=0 attach=PASS\n"), std::string::npos);
  EXPECT_EQ(read_file(trace).substr(0, 42), "open /dev/ipu3 flags=0x80002 blocked=none\n");
}

// name becomes the test-name suffix, faults is the TARVEX_SIM value, error is the operation text
// with its OS message, and trace is the expected trace up to the device's end state.
struct FailureCase {
  const char* name;
  const char* faults;
  const char* error;
  const char* trace;
};

class DeviceProbeFailureTest : public ::testing::TestWithParam<FailureCase> {};

// A failed open prints no result line and leaves nothing open.
TEST_P(DeviceProbeFailureTest, ReportsTheErrorAndPrintsNothing) {
  TempDir dir;
  const auto trace = dir / "trace";
  const auto result =
      run_tarvex_sim({"device-probe"}, {{"TARVEX_SIM", GetParam().faults}, {"TARVEX_SIM_TRACE", trace.string()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, os_error_report(GetParam().error));
  EXPECT_EQ(strip_timestamps(result.out), opened_logs("/dev/ipu0"));
  // The trace shows what was undone: after a failed map only the close follows, and after a failed
  // ID request the BAR is unmapped before the node is closed.
  EXPECT_EQ(read_file(trace), GetParam().trace + kNothingLoaded);
}

// Each case fails one step later than the one before it, so its trace gains one more successful
// step. The name lambda gives test names ending in /open, /map and /set_id.
INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceProbeFailureTest,
    ::testing::Values(
        FailureCase{"open", "open-error=EACCES", "open IPU device: Permission denied (os error 13)",
                    "open /dev/ipu0 flags=0x80002 blocked=none -> -1 (errno 13)\n"},
        FailureCase{"map", "map-error=ENODEV", "map configuration BAR: No such device (os error 19)",
                    "open /dev/ipu0 flags=0x80002 blocked=none\nmap bar 0x80000 -> -1 (errno 19)\nclose\n"},
        FailureCase{"set_id", "ioctl-error=0xc008ed0e:1:EBUSY", "set IPU ID: Device or resource busy (os error 16)",
                    "open /dev/ipu0 flags=0x80002 blocked=none\nmap bar 0x80000\nioctl 0xc008ed0a 0\n"
                    "ioctl 0xc008ed0e 0 -> -1 (errno 16)\nunmap bar 0x80000\nclose\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The simulated device reads its whole configuration before the program runs.
TEST(DeviceProbeTest, BadSimulatorItemEndsTheRunNamingIt) {
  TempDir dir;
  const auto trace = dir / "trace";
  const auto result = run_tarvex_sim(
      {"device-probe"}, {{"TARVEX_SIM", "stall-mark=1 register=0x2002:0"}, {"TARVEX_SIM_TRACE", trace.string()}});
  // Exit status 70 and the missing trace file show that the simulator rejects its configuration
  // before the program runs. The error names only the bad item; 0x2002 is not a multiple of 4,
  // while the stall-mark item before it is accepted.
  EXPECT_EQ(result.status, 70);
  EXPECT_EQ(result.err, "simulated device: bad TARVEX_SIM: not an aligned plain register in register=0x2002:0\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(trace));
}

TEST(DeviceProbeTest, TraceIsWrittenWhenTheDeviceIsNeverOpened) {
  TempDir dir;
  const auto trace = dir / "trace";
  // encoder-reference never opens the device, so the simulated and the real run must print the
  // same thing, and the trace still ends with the device's end state.
  const auto result = run_tarvex_sim({"encoder-reference"}, {{"TARVEX_SIM_TRACE", trace.string()}});
  const auto real = run_tarvex({"encoder-reference"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, real.err);
  EXPECT_EQ(strip_timestamps(result.out), strip_timestamps(real.out));
  EXPECT_EQ(read_file(trace), kNothingLoaded);
}

// The real program against paths that are no IPU.
TEST(DeviceProbeTest, RealDeviceNodeErrors) {
  TempDir dir;
  const std::string missing = (dir / "ipu0").string();
  const std::string regular = (dir / "bar").string();
  // The regular file is as large as the BAR that the simulated trace maps, 0x80000 bytes, so for
  // this path the map step gets past and the attach request reports the error.
  testing_support::write_file(regular, std::string(0x80000, '\0'));
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {missing, "open IPU device: No such file or directory (os error 2)"},
      {"/dev/null", "map configuration BAR: No such device (os error 19)"},
      {regular, "attach IPU: Inappropriate ioctl for device (os error 25)"},
  };
  // Each expectation streams the path, so a failure names the case it belongs to.
  for (const auto& c : cases) {
    const auto result = run_tarvex({"device-probe", "--device", c.path});
    EXPECT_EQ(result.status, 1) << c.path;
    EXPECT_EQ(result.err, os_error_report(c.error)) << c.path;
    EXPECT_EQ(strip_timestamps(result.out), opened_logs(c.path)) << c.path;
  }
}

}  // namespace
