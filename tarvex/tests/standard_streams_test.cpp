#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "device_run_files.hpp"
#include "ipu-platform/files.hpp"

// What a command writes arrives byte for byte, in order, on every kind of standard output and
// standard error, and on an output file of every kind that has a name: result lines, log records,
// the error report and the parser's output alike. The reference is the same command with both
// streams collected through pipes.
namespace device_run_test {
namespace {

using ipu::package::Application;
using ipu::package::HostCall;
using ipu::package::HostPage;
using ipu::package::HostSlice;
using ipu::platform::Descriptor;
using testing_support::strip_timestamps;

constexpr std::uint64_t kCallOutput = std::uint64_t{1} << 20;

// A C600's tiles, so that a traced load writes a record for each, more than a terminal holds;
// call "b" takes and returns nothing, call "big" returns 1 MiB.
Application streams_application() {
  Application app = testing_support::loadable_application(std::vector<std::size_t>(1472, 48), 21);
  app.entry_points = {ipu::package::EntryPoint{"main", 1, 7}};
  auto& host = app.host_exchange;
  host.startup_mark = 2;
  host.command_page = 2;
  host.pages = {HostPage{1, kCallOutput}, HostPage{2, 64}};
  host.attach_order = {1, 2};
  host.calls = {HostCall{"b", 0xb, 1, {}, {}}, HostCall{"big", 0xc, 1, {}, {HostSlice{1, 0, 0, kCallOutput}}}};
  return app;
}

enum class Kind { kRegularFile, kPipe, kSocket, kTerminal, kMaster, kNull, kClosed };

// The program's end of one kind of file, and the test's end, which reads what arrives while the
// program runs, so that the program never waits for room for long.
class Sink {
 public:
  Sink(Kind kind, const RunFiles& files) : kind_(kind) {
    switch (kind) {
      case Kind::kRegularFile:
        name_ = files.path("sink");
        program_ = Descriptor(::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        break;
      case Kind::kPipe:
      case Kind::kSocket: {
        int fds[2] = {-1, -1};
        const int made = kind == Kind::kPipe ? ::pipe2(fds, O_CLOEXEC)
                                             : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        EXPECT_EQ(made, 0);
        test_ = Descriptor(fds[0]);
        program_ = Descriptor(fds[1]);
        break;
      }
      case Kind::kTerminal:
      case Kind::kMaster: {
        // A terminal that passes bytes as they are; the test reads the other side.
        Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(master.is_open() && ::grantpt(master.fd()) == 0 && ::unlockpt(master.fd()) == 0);
        const std::string slave_name = ::ptsname(master.fd());
        Descriptor slave(::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        EXPECT_EQ(::tcgetattr(slave.fd(), &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(slave.fd(), TCSANOW, &raw), 0);
        if (kind == Kind::kTerminal) name_ = slave_name;
        program_ = kind == Kind::kTerminal ? std::move(slave) : std::move(master);
        test_ = kind == Kind::kTerminal ? std::move(master) : std::move(slave);
        break;
      }
      case Kind::kNull:
        name_ = "/dev/null";
        program_ = Descriptor(::open(name_.c_str(), O_WRONLY | O_CLOEXEC));
        break;
      case Kind::kClosed: break;
    }
    EXPECT_TRUE(kind == Kind::kClosed || program_.is_open());
  }

  // The descriptor the program gets; -1 for a closed one.
  int program_end() const { return program_.fd(); }
  // The file's name where it has one that opens the same file; empty otherwise.
  const std::string& name() const { return name_; }
  // Whether what arrives can be read back.
  bool readable() const { return kind_ != Kind::kNull && kind_ != Kind::kClosed; }

  // Reads on a thread of its own until `size` bytes came or the file ended; once the program has
  // ended (`finished`), until nothing more comes for a while.
  void start_reading(std::size_t size) {
    if (!test_.is_open()) return;
    reader_ = std::jthread([this, size](std::stop_token finished) {
      char buffer[65536];
      while (received_.size() < size) {
        pollfd ready{test_.fd(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, finished.stop_requested() ? 1000 : 100);
        if (polled == 0 && finished.stop_requested()) return;
        if (polled <= 0) continue;
        const ssize_t n = ::read(test_.fd(), buffer, sizeof buffer);
        if (n <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }

  // What arrived, once the program has ended.
  std::string received() {
    if (reader_.joinable()) {
      // A pipe or socket ends once no one else holds its writing end.
      if (kind_ == Kind::kPipe || kind_ == Kind::kSocket) program_.close();
      reader_.request_stop();
      reader_.join();
    }
    if (kind_ == Kind::kRegularFile) received_ = testing_support::read_file(name_);
    return received_;
  }

 private:
  Kind kind_;
  std::string name_;
  Descriptor program_;
  Descriptor test_;
  std::string received_;
  std::jthread reader_;
};

// Kills the program if it has not ended within the time limit, so that a run that lost its output
// and waits for a reader fails its case instead of hanging the test.
class Watchdog {
 public:
  void watch(int pid) {
    thread_ = std::jthread([pid](std::stop_token ended) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      if (!never.wait_for(lock, ended, std::chrono::seconds(30), [] { return false; }) && !ended.stop_requested())
        ::kill(pid, SIGKILL);
    });
  }

 private:
  std::jthread thread_;
};

struct StreamCase {
  std::string name;
  std::vector<std::string> args;  // "{package}", "{bootloader}", "{configuration}" and "{sink}" replaced
  bool sim = false;               // against the simulated device, traced
  bool both = false;              // standard error goes to the sink too
  bool output_file = false;       // the sink is the call output file, by its name
};

std::vector<std::string> command_line(const StreamCase& c, const RunFiles& files, const std::string& sink) {
  const std::map<std::string, std::string> names{{"{package}", files.package},
                                                 {"{bootloader}", files.bootloader},
                                                 {"{configuration}", files.configuration}};
  std::vector<std::string> argv;
  for (std::string arg : c.args) {
    if (const auto it = names.find(arg); it != names.end()) arg = it->second;
    if (const auto at = arg.find("{sink}"); at != std::string::npos) arg.replace(at, 6, sink);
    argv.push_back(arg);
  }
  return argv;
}

testing_support::ProcessResult run(const StreamCase& c, const RunFiles& files, const std::string& sink,
                                   testing_support::ProcessOptions options = {}) {
  const std::map<std::string, std::string> env{
      {"TARVEX_LOG", c.sim && !c.output_file ? "trace" : c.output_file ? "off" : "info"},
      {"TARVEX_SIM_TRACE", files.trace}};
  const auto argv = command_line(c, files, sink);
  return c.sim ? testing_support::run_tarvex_sim(argv, env, std::move(options))
               : testing_support::run_tarvex(argv, env, std::move(options));
}

TEST(StandardStreams, EveryByteArrivesOnEveryKindOfFile) {
  const StreamCase cases[] = {
      {.name = "package-inspect: records and the result line", .args = {"package-inspect", "{package}"}},
      {.name = "host-run traced on the device: a record for each tile",
       .args = {"host-run", "{package}", "{bootloader}", "{configuration}", "b"},
       .sim = true},
      {.name = "an error report after a record, on the same file",
       .args = {"package-inspect", "/nonexistent/tarvex-test/app.tvx"},
       .both = true},
      {.name = "version", .args = {"--version"}},
      {.name = "1 MiB call output",
       .args = {"host-run", "{package}", "{bootloader}", "{configuration}", "--output", "big={sink}", "big"},
       .sim = true,
       .output_file = true},
  };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::kRegularFile, "regular file"}, {Kind::kPipe, "pipe"},           {Kind::kSocket, "socket"},
      {Kind::kTerminal, "pty slave"},       {Kind::kMaster, "pty master"},    {Kind::kNull, "/dev/null"},
      {Kind::kClosed, "closed descriptor"},
  };
  const RunFiles files(streams_application());
  for (const StreamCase& c : cases) {
    // Both streams collected through pipes; a call output goes to a regular file.
    const auto reference = run(c, files, files.path("reference"));
    const std::string expected = c.output_file ? testing_support::read_file(files.path("reference"))
                                 : c.both      ? reference.out + reference.err
                                               : reference.out;
    ASSERT_FALSE(expected.empty()) << c.name;
    for (const auto& [kind, kind_name] : kinds) {
      SCOPED_TRACE(c.name + ", " + kind_name);
      Sink sink(kind, files);
      if (c.output_file && sink.name().empty()) continue;
      testing_support::ProcessOptions options;
      if (!c.output_file) options.output_descriptor = sink.program_end();
      if (c.both) options.error_descriptor = sink.program_end();
      Watchdog watchdog;
      options.started = [&](int pid) { watchdog.watch(pid); };
      sink.start_reading(expected.size());
      const auto result = run(c, files, sink.name(), options);
      const std::string received = sink.received();
      if (kind == Kind::kClosed) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.both ? "" : "Error: Bad file descriptor (os error 9)\n");
        continue;
      }
      EXPECT_EQ(result.status, reference.status);
      EXPECT_EQ(result.out, c.output_file ? reference.out : "");
      EXPECT_EQ(result.err, c.both ? "" : reference.err);
      if (sink.readable()) {
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(strip_timestamps(received) == strip_timestamps(expected)) << received.substr(0, 2000);
      }
      if (c.sim) expect_clean_device(files.trace);
    }
  }
}

}  // namespace
}  // namespace device_run_test
