#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_run_files.hpp"
#include "ipu-platform/files.hpp"

// Once a device run has blocked every signal, a file whose other party never delivers must not
// hold it: a termination signal ends the wait, the run fails with exit status 1 and leaves
// nothing attached. Each case names what the run waits for and who ends the wait.
namespace device_run_test {
namespace {

using ipu::package::Application;
using ipu::package::Binding;
using ipu::package::EntryPoint;
using ipu::package::HostCall;
using ipu::package::HostPage;
using ipu::package::HostSlice;
using ipu::package::RegionSlice;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBigOutput = std::uint64_t{1} << 20;

// One package for the four device commands: entry point "main" with 7 external syncs; a
// completion word on tile 5 and one result word; host page 1 of 1 MiB and command page 2, call
// "a" (8 bytes in, 4 out) and call "big" (nothing in, 1 MiB out), one phase each.
Application every_command_application() {
  Application app = one_batch_application();
  app.entry_points = {EntryPoint{"main", 1, 7}};
  app.outputs = {Binding{"completion", "u32", {1}, {RegionSlice{5, 0x60000, 0, 4}}},
                 Binding{"result", "u32", {1}, {RegionSlice{5, 0x60100, 0, 4}}}};
  auto& host = app.host_exchange;
  host.startup_mark = 2;
  host.command_page = 2;
  host.pages = {HostPage{1, kBigOutput}, HostPage{2, 64}};
  host.attach_order = {1, 2};
  host.calls = {HostCall{"a", 0xa, 1, {HostSlice{1, 0, 0, 8}}, {HostSlice{1, 64, 0, 4}}},
                HostCall{"big", 0xb, 1, {}, {HostSlice{1, 0, 0, kBigOutput}}}};
  return app;
}

// Where the run meets the FIFO, and what stands at its other end.
enum class Where { kCallInput, kCallOutput, kOutputFile, kStandardOutput };
enum class Partner {
  kNone,           // nobody opened the other end
  kSilentWriter,   // a writer that stays open and writes nothing
  kStoppedReader,  // a reader that stays open and reads no more: the pipe is full
};

// A file of /proc/PID; empty once the process is gone (reading it may fail half-way then).
std::string proc_file(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

bool signals_blocked(int pid) {
  const std::string status = proc_file(pid, "status");
  const std::size_t line = status.find("\nSigBlk:");
  if (line == std::string::npos) return false;
  const std::uint64_t mask = std::strtoull(status.c_str() + line + 8, nullptr, 16);
  return (mask >> (SIGTERM - 1) & 1) != 0 && (mask >> (SIGINT - 1) & 1) != 0;
}

bool exited(int pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t state = stat.rfind(") ");
  if (state == std::string::npos || state + 2 >= stat.size()) return true;
  return stat[state + 2] == 'Z' || stat[state + 2] == 'X';
}

// Whether the process sleeps in poll(2); where the kernel does not tell, it is taken to.
bool waiting_in_poll(int pid) {
  const std::string where = proc_file(pid, "wchan");
  return where.empty() || where == "0" || where.find("poll") != std::string::npos;
}

// The test's end of a FIFO, opened before the run: a writer that never writes (it also holds a
// read end, so that opening it does not wait), or a reader whose pipe is full, so that the run's
// first write waits.
class FifoPartner {
 public:
  FifoPartner(const std::string& path, Partner partner) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    using ipu::platform::Descriptor;
    if (partner == Partner::kSilentWriter) end_ = Descriptor(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (partner != Partner::kStoppedReader) return;
    end_ = Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::vector<char> block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    ::close(writer);
  }

 private:
  ipu::platform::Descriptor end_;  // the partner's own end, held open
};

struct Case {
  std::string name;
  std::string command;
  Where where;
  Partner partner;
  int signal;  // 0: the run ends by itself
  std::string error;
};

std::string stopped_by(const char* signal) {
  return fmt::format("Error: stopped by {} while waiting for a file\n", signal);
}

// The command line of a case, with the FIFO in its place.
std::vector<std::string> arguments(const Case& c, const RunFiles& files, const std::string& fifo) {
  std::vector<std::string> argv{c.command, files.package, files.bootloader, files.configuration};
  if (c.command == "run-diagnostic") argv.push_back("result");
  if (c.command == "run-output") {
    argv.push_back("-o");
    argv.push_back(c.where == Where::kOutputFile ? fifo : files.path("out.bin"));
  }
  if (c.command == "host-run") {
    if (c.where == Where::kCallInput) {
      argv.insert(argv.end(), {"--input", "a=" + fifo, "--output", "a=" + files.path("a.out"), "a"});
    } else {
      argv.insert(argv.end(),
                  {"--output", "big=" + (c.where == Where::kCallOutput ? fifo : files.path("big.out")), "big"});
    }
  }
  return argv;
}

// Sends `signal` once every signal of the run is blocked and the run waits in poll, and notes in
// `sent` when. A run that the signal did not end is killed long after, so that the failure shows.
void send_when_waiting(int pid, int signal, std::optional<Clock::time_point>& sent) {
  while (!exited(pid) && !(signals_blocked(pid) && waiting_in_poll(pid)))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (exited(pid)) return;
  ::kill(pid, signal);
  sent = Clock::now();
  while (!exited(pid) && Clock::now() - *sent < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!exited(pid)) ::kill(pid, SIGKILL);
}

TEST(SignalWaitTest, TerminationSignalsEndEveryWaitForAFile) {
  const Case cases[] = {
      {"run-output file without a reader", "run-output", Where::kOutputFile, Partner::kNone, 0,
       "Error: No such device or address (os error 6)\n"},
      {"run-output file whose reader stopped", "run-output", Where::kOutputFile, Partner::kStoppedReader, SIGTERM,
       stopped_by("SIGTERM")},
      {"call input without a writer", "host-run", Where::kCallInput, Partner::kNone, 0,
       "Error: invalid device data: a expects 8 bytes\n"},
      {"call input whose writer is silent", "host-run", Where::kCallInput, Partner::kSilentWriter, SIGTERM,
       stopped_by("SIGTERM")},
      {"call output without a reader", "host-run", Where::kCallOutput, Partner::kNone, 0,
       "Error: No such device or address (os error 6)\n"},
      {"1 MiB call output whose reader stopped", "host-run", Where::kCallOutput, Partner::kStoppedReader, SIGINT,
       stopped_by("SIGINT")},
      {"load result line", "load", Where::kStandardOutput, Partner::kStoppedReader, SIGTERM, stopped_by("SIGTERM")},
      {"run-diagnostic result line", "run-diagnostic", Where::kStandardOutput, Partner::kStoppedReader, SIGHUP,
       stopped_by("SIGHUP")},
      {"run-output result line", "run-output", Where::kStandardOutput, Partner::kStoppedReader, SIGQUIT,
       stopped_by("SIGQUIT")},
      {"host-run result line", "host-run", Where::kStandardOutput, Partner::kStoppedReader, SIGTERM,
       stopped_by("SIGTERM")},
  };
  const RunFiles files(every_command_application());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = files.path("fifo");
    std::filesystem::remove(fifo);
    const FifoPartner partner(fifo, c.partner);
    testing_support::ProcessOptions options;
    if (c.where == Where::kStandardOutput) options.output_path = fifo;
    std::optional<Clock::time_point> sent;
    std::jthread sender;
    options.started = [&](int pid) {
      if (c.signal != 0) sender = std::jthread([&, pid] { send_when_waiting(pid, c.signal, sent); });
    };
    // The diagnostic application completes at once after its release.
    const std::string sim =
        c.command == "run-diagnostic" ? "tile-state=5:0:3@release+0 tile-word=5:0x60000:1 tile-word=5:0x60100:7" : "";
    const std::map<std::string, std::string> env{
        {"TARVEX_LOG", "off"}, {"TARVEX_SIM_TRACE", files.trace}, {"TARVEX_SIM", sim}};
    const auto result = testing_support::run_tarvex_sim(arguments(c, files, fifo), env, options);
    const Clock::time_point ended = Clock::now();
    if (sender.joinable()) sender.join();
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.status, 1);
    if (c.signal != 0) {
      ASSERT_TRUE(sent.has_value()) << "the run ended before the signal was sent";
      EXPECT_LT(ended - *sent, std::chrono::seconds(1));
    }
    expect_clean_device(files.trace);
  }
}

}  // namespace
}  // namespace device_run_test
