#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_run_files.hpp"
#include "testing/hostile_inputs.hpp"

namespace device_run_test {
namespace {

using ipu::package::Application;
using ipu::package::EntryPoint;
using ipu::package::HostCall;
using ipu::package::HostPage;
using ipu::package::HostSlice;
using testing_support::read_file;
using testing_support::write_file;
using Lines = std::vector<std::string>;

const std::string kPoison(4, '\xa5');

// Pages 1 (256 bytes) and 2 (64 bytes, the command word at 0), attached 1 then 2, started with
// mark 2. Call "a" takes 8 bytes into page 1 and returns 4 bytes from page 1 at 64 after two
// phases; call "b" returns 2 bytes from page 1 at 128 (or nothing) after one phase.
Application host_application(bool b_returns_bytes = true) {
  Application app = one_batch_application();
  app.entry_points = {EntryPoint{"main", 1, 7}, EntryPoint{"second", 2, 7}, EntryPoint{"third", 3, 7}};
  auto& host = app.host_exchange;
  host.startup_mark = 2;
  host.command_page = 2;
  host.command_offset = 0;
  host.pages = {HostPage{1, 256}, HostPage{2, 64}};
  host.attach_order = {1, 2};
  host.calls = {HostCall{"a", 0xa, 2, {HostSlice{1, 0, 0, 8}}, {HostSlice{1, 64, 0, 4}}},
                HostCall{"b", 0xb, 1, {}, {}}};
  if (b_returns_bytes) host.calls[1].outputs = {HostSlice{1, 128, 0, 2}};
  return app;
}

struct HostRunFiles : RunFiles {
  explicit HostRunFiles(const Application& app) : RunFiles(app) {
    write_file(path("eight"), "01234567");
    write_file(path("three"), "abc");
  }
};

// The session after loading: start handshake, the calls' lines, release.
TEST(HostRunTest, StartsTheSessionAndServesTheCalls) {
  const HostRunFiles files(host_application(false));
  const std::string out = files.path("a.out");
  const auto result = files.run("host-run", {"--input", "a=" + files.path("eight"), "--output", "a=" + out, "a", "b"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "hostCalls=3 directHostRun=PASS\n");
  EXPECT_EQ(read_file(out), kPoison);
  // Loaded with the startup mark, then released by the session's mark 1.
  EXPECT_NE(read_file(files.trace).find("final mark 2\nreleased\n"), std::string::npos);
  const Lines phase{"write 0x3030 0x1", "read 0x3030 = 0x1", "read 0x3030 = 0x0"};
  Lines expected{"map host 0x1040",  "write 0x3044 0x800", "write 0x302c 0x1",  "read 0x3030 = 0x0",
                 "ioctl 0xed12 0",   "write 0x3044 0x800", "attach 1 0x100",    "write 0x3044 0x800",
                 "attach 2 0x40"};
  expected.insert(expected.end(), phase.begin(), phase.end());
  for (int calls_phases : {2, 1}) {
    expected.push_back("fence");
    expected.push_back("read 0x3030 = 0x0");
    for (int p = 0; p < calls_phases; ++p) expected.insert(expected.end(), phase.begin(), phase.end());
    expected.push_back("fence");
  }
  const Lines release{"ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1", "unmap host 0x1040", "unmap bar 0x80000", "close"};
  expected.insert(expected.end(), release.begin(), release.end());
  EXPECT_EQ(trace_after_load(files.trace), expected);
  expect_clean_device(files.trace);
}

// Call a's output is bytes 2 to 5 of its input, copied by the application in a's last phase
// (credit 3); call b's two bytes are the low half of its command word, copied in its only phase.
TEST(HostRunTest, OutputFilesHoldWhatTheApplicationWroteOrCopied) {
  const HostRunFiles files(host_application(true));
  const std::string a_out = files.path("a.out");
  const std::string b_out = files.path("b.out");
  const auto result = files.run(
      "host-run", {"--input", "a=" + files.path("eight"), "--output", "a=" + a_out, "--output", "b=" + b_out, "a", "b"},
      "page-copy=1:2:1:64:4@credit:3 page-copy=2:0:1:128:2@credit:4");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "hostCalls=3 directHostRun=PASS\n");
  EXPECT_EQ(read_file(a_out), "2345");
  EXPECT_EQ(read_file(b_out), std::string("\x0b\x00", 2));
  expect_clean_device(files.trace);
}

TEST(HostRunTest, OutputBytesWithoutAnOutputFileEndTheRun) {
  const HostRunFiles files(host_application(true));
  const std::string out = files.path("a.out");
  const auto result = files.run("host-run", {"--input", "a=" + files.path("eight"), "--output", "a=" + out, "a", "b"});
  EXPECT_EQ(result.err, "Error: call b produced 2 bytes without --output\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 1);
  // a's output was written before b ran.
  EXPECT_EQ(read_file(out), kPoison);
  expect_clean_device(files.trace);
}

TEST(HostRunTest, RepeatedCallsAndFilePairs) {
  const HostRunFiles files(host_application(false));
  const std::string out = files.path("a.out");
  write_file(out, "an older and longer output");
  // The later --input pair of a name counts; a call named twice runs twice.
  const auto result = files.run("host-run", {"--input", "a=" + files.path("three"), "--input", "a=" + files.path("eight"),
                                             "--output", "a=" + out, "a", "a"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "hostCalls=3 directHostRun=PASS\n");
  EXPECT_EQ(read_file(out), kPoison);
  const Lines trace = trace_after_load(files.trace);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "fence"), 4);

  const auto reversed = files.run("host-run", {"--input", "a=" + files.path("eight"), "--input", "a=" + files.path("three"),
                                               "--output", "a=" + out, "a"});
  EXPECT_EQ(reversed.err, "Error: invalid device data: a expects 8 bytes\n");
  EXPECT_EQ(reversed.status, 1);
}

TEST(HostRunTest, CallAndFileRefusals) {
  struct Case {
    std::string name;
    Lines args;
    std::string error;
  };
  const HostRunFiles files(host_application(false));
  const std::string missing = files.path("missing");
  const Case cases[] = {
      {"unknown call", {"zz"}, "Error: invalid device data: unknown host call zz\n"},
      // The name is quoted escaped: it cannot clear the screen the report is read on.
      {"unknown call with control bytes", {"z\x1b[2J\x07z"},
       "Error: invalid device data: unknown host call z\\u{1b}[2J\\u{7}z\n"},
      {"no input for a", {"a"}, "Error: invalid device data: a expects 8 bytes\n"},
      {"too short", {"--input", "a=" + files.path("three"), "a"}, "Error: invalid device data: a expects 8 bytes\n"},
      // Only one byte more than the call takes is read from an endless file.
      {"endless", {"--input", "a=/dev/zero", "a"}, "Error: invalid device data: a expects 8 bytes\n"},
      {"input of a call without inputs", {"--input", "b=" + files.path("three"), "b"},
       "Error: invalid device data: b expects 0 bytes\n"},
      {"missing input", {"--input", "a=" + missing, "a"}, "Error: No such file or directory (os error 2)\n"},
      {"unwritable output",
       {"--input", "a=" + files.path("eight"), "--output", "a=" + files.path("none/out"), "a"},
       "Error: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = files.run("host-run", c.args);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    const Lines trace = trace_after_load(files.trace);
    EXPECT_EQ(Lines(trace.end() - 5, trace.end()),
              (Lines{"ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1", "unmap host 0x1040", "unmap bar 0x80000", "close"}));
    expect_clean_device(files.trace);
  }
}

// Each failing step of the session gives its own error and leaves nothing attached or mapped.
TEST(HostRunTest, SessionFaultSweep) {
  struct Case {
    std::string name;
    std::string sim;
    std::string error;
    Lines tail;
  };
  const Case cases[] = {
      {"wait after the release", "register=0x3030:0x10005",
       "Error: device timeout: HSP register 0x3030: expected 0, observed 5\n",
       {"read 0x3030 = 0x10005", "unmap host 0x1040", "unmap bar 0x80000", "close"}},
      {"unusable page size", "page-size=3", "Error: invalid device data: invalid host page size\n",
       {"unmap bar 0x80000", "close"}},
      {"detach all", "ioctl-error=0xed12:1:EIO", os_report("detach all host buffers", "Input/output error (os error 5)"),
       {"ioctl 0xed12 0 -> -1 (errno 5)", "unmap host 0x1040", "unmap bar 0x80000", "close"}},
      {"second page attach", "ioctl-error=0xc008ed0b:3:ENOMEM",
       os_report("attach host buffer", "Cannot allocate memory (os error 12)"),
       {"attach 2 0x40 -> -1 (errno 12)", "ioctl 0xc008ed0c 1", "unmap host 0x1040", "unmap bar 0x80000", "close"}},
      {"start credit", "credits-never-consumed", "Error: device timeout: HSP register 0x3030: expected 0, observed 1\n",
       {"read 0x3030 = 0x1", "ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1", "unmap host 0x1040", "unmap bar 0x80000",
        "close"}},
      {"second phase of a", "stall-credit=3",
       "Error: device timeout: host call a phase 1/2: device timeout: HSP register 0x3030: expected 0, observed 1\n",
       {"read 0x3030 = 0x1", "ioctl 0xc008ed0c 2", "ioctl 0xc008ed0c 1", "unmap host 0x1040", "unmap bar 0x80000",
        "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRunFiles files(host_application(false));
    const auto result = files.run("host-run", {"--input", "a=" + files.path("eight"), "--output", "a=" + files.path("o"), "a"}, c.sim);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(std::filesystem::exists(files.path("o")));
    const Lines trace = trace_after_load(files.trace);
    EXPECT_EQ(Lines(trace.end() - static_cast<std::ptrdiff_t>(c.tail.size()), trace.end()), c.tail);
    expect_clean_device(files.trace);
  }
}

// Host memory the device could never take and an input longer than any call may have are
// refused before they are mapped or read: the process stays small, the application is not
// released and nothing stays attached.
TEST(HostRunTest, HostMemoryAndInputsAreBoundedBeforeUse) {
  struct Case {
    std::string name;
    Application app;
    std::vector<std::string> args;
    std::string error;
    std::string device = "";  // TARVEX_SIM
  };
  const Case cases[] = {
      {"page of 4 GiB + 1", testing_support::host_exchange_application(0x100000001), {"big"},
       "Error: invalid device data: host buffer too large\n"},
      {"input of 2^62 bytes from /dev/zero", testing_support::host_exchange_application(4096, std::uint64_t{1} << 62),
       {"--input", "big=/dev/zero", "big"}, "Error: invalid device data: host call big input is too large\n"},
      // 21.5 GB, which the machine's memory might hold but not what it has free.
      {"five pages of 4 GiB - 1 beyond the available memory", testing_support::host_arena_application(5), {"big"},
       "Error: invalid device data: host memory of 21474840575 bytes exceeds the 17179869184 bytes of available "
       "memory\n",
       "available-memory=0x400000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunFiles files(c.app);
    std::vector<std::string> argv{"host-run", files.package, files.bootloader, files.configuration};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = bounded_env(files.trace);
    if (!c.device.empty()) env["TARVEX_SIM"] = c.device;
    const auto result = testing_support::run_tarvex_sim(argv, env);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(result.peak_rss_kib, 128 * 1024) << "peak resident KiB";
    expect_clean_device(files.trace);
  }
  const RunFiles page(testing_support::host_exchange_application(0x100000001));
  page.run("host-run", {"big"});
  EXPECT_EQ(read_file(page.trace).find("\nreleased\n"), std::string::npos);
}

// Input slices that copy the same page again and again are refused before the first copy, at
// 1x and 4x: the work would grow with the slices times the page, not with the package.
TEST(HostRunTest, SlicesOverTheSameBytesAreRefusedBeforeCopying) {
  constexpr std::uint64_t kPage = 1 << 20;
  for (const std::uint32_t scale : {1u, 4u}) {
    const RunFiles files(testing_support::overlapping_slices_application(4096 * scale, kPage));
    write_file(files.path("input"), std::string(kPage, 'i'));
    const auto result = testing_support::run_tarvex_sim(
        {"host-run", files.package, files.bootloader, files.configuration, "--input", "big=" + files.path("input"),
         "big"},
        bounded_env(files.trace));
    EXPECT_EQ(result.err, "Error: invalid device data: host call big slices exceed the host memory\n") << scale;
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(result.peak_rss_kib, 128 * 1024) << "peak resident KiB";
    expect_clean_device(files.trace);
  }
}

// Frees a run that waits for the other end of one of `fifos`, long after any run here ends;
// that it had to is the failure.
class FifoRescue {
 public:
  explicit FifoRescue(std::vector<std::string> fifos)
      : thread_([this, fifos = std::move(fifos)] {
          std::unique_lock lock(mutex_);
          if (finished_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) return;
          needed_ = true;
          for (const std::string& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~FifoRescue() { (void)finish(); }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  // Whether a run had to be freed.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    if (thread_.joinable()) thread_.join();
    return needed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool needed_ = false;
  std::thread thread_;
};

// The call files are opened after every signal is blocked: opening a FIFO never waits for its
// other end. An input FIFO is then waited for until its writer comes and goes (or a termination
// signal comes: the signal table shows that); an output FIFO without a reader fails at once.
TEST(HostRunTest, CallFilesNeverWaitForTheOtherEnd) {
  const RunFiles files(host_application(false));
  write_file(files.path("eight"), "01234567");
  const std::string in = files.path("in.fifo");
  const std::string out = files.path("out.fifo");
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    bool writer_leaves = false;  // a writer opens the input once the run reads it, and closes
  };
  const Case cases[] = {
      // The writer comes and goes without writing: the input is empty.
      {"input whose writer leaves without writing", {"--input", "a=" + in, "a"},
       "Error: invalid device data: a expects 8 bytes\n", true},
      {"output without a reader", {"--input", "a=" + files.path("eight"), "--output", "a=" + out, "a"},
       "Error: No such device or address (os error 6)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoRescue rescue({in, out});
    std::jthread writer;
    // The open waits for the run's read end (or the rescue's).
    if (c.writer_leaves) writer = std::jthread([&] { ::close(::open(in.c_str(), O_WRONLY | O_CLOEXEC)); });
    const auto result = files.run("host-run", c.args);
    if (writer.joinable()) writer.join();
    EXPECT_FALSE(rescue.finish()) << "the run waited for the other end of a FIFO";
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.status, 1);
    expect_clean_device(files.trace);
  }
}

// Pipes whose other end is there work as before: standard input and output of the run.
TEST(HostRunTest, CallFilesMayBePipesWithAPartner) {
  const RunFiles files(host_application(false));
  testing_support::ProcessOptions options;
  options.input = "01234567";
  const auto result = testing_support::run_tarvex_sim(
      {"host-run", files.package, files.bootloader, files.configuration, "--input", "a=/dev/stdin", "--output",
       "a=/dev/stdout", "a"},
      {{"TARVEX_LOG", "off"}, {"TARVEX_SIM_TRACE", files.trace}, {"TARVEX_SIM", "page-copy=1:2:1:64:4@credit:3"}},
      options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "2345hostCalls=3 directHostRun=PASS\n");
  expect_clean_device(files.trace);
}

}  // namespace
}  // namespace device_run_test
