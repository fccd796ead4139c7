#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_run_files.hpp"
#include "ipu-platform/files.hpp"
#include "ipu-platform/termination.hpp"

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
// An output that a device run writes in two pieces: 32 MiB, then 8.
constexpr std::uint64_t kTwoPieces = std::uint64_t{40} << 20;

// A C600's tiles: a traced load of them writes a record for each, more than a terminal holds.
constexpr std::size_t kAllTiles = 1472;

// One package for the four device commands: entry point "main" with 7 external syncs; a
// completion word on tile 5 and one result word; host page 1 of 1 MiB and command page 2, call
// "a" (8 bytes in, 4 out) and call "big" (nothing in, 1 MiB out), one phase each. 64 tiles (one
// loader batch) unless told otherwise.
Application every_command_application(std::size_t tiles = 64) {
  Application app = testing_support::loadable_application(std::vector<std::size_t>(tiles, 48), 14);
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

// Where the run meets the FIFO (or the terminal), and what stands at its other end.
enum class Where { kCallInput, kCallOutput, kOutputFile, kStandardOutput };
enum class Partner {
  kNone,             // nobody opened the other end
  kSilentWriter,     // a writer that stays open and writes nothing until the run slept through an
                     // ignored signal, then writes the call's 8 bytes and closes
  kLateWriter,       // a writer that opens about 1 s after the run started, once the run waits
                     // for it, and writes the call's 8 bytes
  kStoppedReader,    // a reader that stays open and reads no more: the pipe is full
  kStoppedTerminal,  // standard output is a pseudo-terminal that nobody reads: a traced run
                     // fills it after it has blocked its signals
};

constexpr std::string_view kCallInput = "01234567";

// What a file holds; empty while it is not there, or once it is gone (reading it may fail
// half-way then).
std::string text_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// A file of /proc/PID.
std::string proc_file(int pid, const char* name) { return text_of("/proc/" + std::to_string(pid) + "/" + name); }

bool signals_blocked(int pid) {
  const std::string status = proc_file(pid, "status");
  const std::size_t line = status.find("\nSigBlk:");
  if (line == std::string::npos) return false;
  const std::uint64_t mask = std::strtoull(status.c_str() + line + 8, nullptr, 16);
  return (mask >> (SIGTERM - 1) & 1) != 0 && (mask >> (SIGINT - 1) & 1) != 0;
}

// The state letter of /proc/PID/stat: R running, S sleeping, Z exited, ...; 'X' once it is gone.
char process_state(int pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t state = stat.rfind(") ");
  return state == std::string::npos || state + 2 >= stat.size() ? 'X' : stat[state + 2];
}

bool exited(int pid) {
  const char state = process_state(pid);
  return state == 'Z' || state == 'X';
}

// Whether the process sleeps in poll(2); where the kernel does not name the sleep, a sleeping
// process is taken to. A running one is not: every step of a device run looks for a signal, so
// one sent while the run is busy on the device stops it there, not at the file.
bool waiting_in_poll(int pid) {
  if (process_state(pid) != 'S') return false;
  const std::string where = proc_file(pid, "wchan");
  return where.empty() || where == "0" || where.find("poll") != std::string::npos;
}

// The CPU time the process has taken, in clock ticks.
long cpu_ticks(int pid) {
  const std::string stat = proc_file(pid, "stat");
  const std::size_t end = stat.rfind(") ");
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // Fields 3 to 13 come before the user and system times.
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  fields >> user >> system;
  return user + system;
}

// The test's end of a FIFO or terminal, opened before the run: a writer that does not write yet
// (it also holds a read end, so that opening it does not wait), a reader whose pipe is full, so
// that the run's first write waits, or the master of a pseudo-terminal that is never read.
class FifoPartner {
 public:
  FifoPartner(const std::string& path, Partner partner) : path_(path) {
    using ipu::platform::Descriptor;
    if (partner == Partner::kStoppedTerminal) {
      open_terminal();
      return;
    }
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    if (partner == Partner::kSilentWriter) end_ = Descriptor(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (partner != Partner::kStoppedReader) return;
    end_ = Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::vector<char> block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    ::close(writer);
  }

  // Where the run finds its end: the FIFO, or the terminal's name.
  const std::string& path() const { return path_; }

  // Writes the call's input and closes: through the held writer, or through a writer that opens
  // now, once the run's read end is there (`running` tells while it may still come).
  void deliver(const std::function<bool()>& running) {
    ipu::platform::Descriptor writer = std::move(end_);
    while (!writer.is_open() && running()) {
      writer = ipu::platform::Descriptor(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (!writer.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(::write(writer.fd(), kCallInput.data(), kCallInput.size()), static_cast<ssize_t>(kCallInput.size()));
  }

 private:
  // A pseudo-terminal as a login gives one, whose master the test holds and never reads.
  void open_terminal() {
    end_ = ipu::platform::Descriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(end_.is_open());
    ASSERT_EQ(::grantpt(end_.fd()), 0);
    ASSERT_EQ(::unlockpt(end_.fd()), 0);
    path_ = ::ptsname(end_.fd());
  }

  std::string path_;
  ipu::platform::Descriptor end_;  // the partner's own end, held open
};

struct Case {
  std::string name;
  std::string command;
  Where where;
  Partner partner;
  int signal;  // sent once the run waits; 0: the run ends by itself, or once the partner delivers
  std::string error;
  int status = 1;
  // Ignored when the run starts and sent first, once the run waits: the run sleeps on through it.
  int ignored = 0;
  std::string out = {};  // standard output, where the test collects it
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

// What the test saw of a run while it drove it.
struct Seen {
  std::optional<Clock::time_point> sent;  // when the signal that ends the run was sent
  std::optional<long> ignored_ticks;      // CPU time the run took after the ignored signal
  bool waited = false;                    // the run came to wait in poll with its signals blocked
};

constexpr auto kIgnoredSignalWatch = std::chrono::milliseconds(500);

// Drives one run: once every signal of the run is blocked and the run waits in poll (at most 20 s
// from now), sends the ignored signal and watches the run sleep on through it, then sends the
// case's signal or has the partner deliver. A run that did not end is killed long after, so that
// the failure shows.
void drive(int pid, const Case& c, FifoPartner& partner, Seen& seen) {
  const Clock::time_point started = Clock::now();
  if (c.partner == Partner::kLateWriter) std::this_thread::sleep_until(started + std::chrono::seconds(1));
  while (!exited(pid) && !(signals_blocked(pid) && waiting_in_poll(pid)) &&
         Clock::now() - started < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (exited(pid)) return;
  seen.waited = signals_blocked(pid) && waiting_in_poll(pid);
  if (c.ignored != 0) {
    const long before = cpu_ticks(pid);
    ::kill(pid, c.ignored);
    std::this_thread::sleep_for(kIgnoredSignalWatch);
    if (exited(pid)) return;
    seen.ignored_ticks = cpu_ticks(pid) - before;
  }
  if (c.signal != 0) {
    ::kill(pid, c.signal);
    seen.sent = Clock::now();
  } else {
    partner.deliver([pid] { return !exited(pid); });
  }
  const Clock::time_point since = Clock::now();
  while (!exited(pid) && Clock::now() - since < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!exited(pid)) ::kill(pid, SIGKILL);
}

TEST(SignalWaitTest, TerminationSignalsEndEveryWaitForAFile) {
  const std::string done = "hostCalls=1 directHostRun=PASS\n";
  const Case cases[] = {
      {"run-output file without a reader", "run-output", Where::kOutputFile, Partner::kNone, 0,
       "Error: No such device or address (os error 6)\n"},
      {"run-output file whose reader stopped", "run-output", Where::kOutputFile, Partner::kStoppedReader, SIGTERM,
       stopped_by("SIGTERM")},
      // The run waits for a writer that may still come.
      {"call input without a writer", "host-run", Where::kCallInput, Partner::kNone, SIGTERM, stopped_by("SIGTERM")},
      {"call input whose writer is silent", "host-run", Where::kCallInput, Partner::kSilentWriter, SIGTERM,
       stopped_by("SIGTERM")},
      {"call input whose writer comes late", "host-run", Where::kCallInput, Partner::kLateWriter, 0, "", 0, 0, done},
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
      // A record that cannot be written does not end the run itself; the run's next step does.
      {"log records on a terminal that stopped reading", "host-run", Where::kStandardOutput,
       Partner::kStoppedTerminal, SIGTERM, "Error: stopped by SIGTERM\n"},
      {"nohup: an ignored SIGHUP, then SIGTERM", "host-run", Where::kCallOutput, Partner::kStoppedReader, SIGTERM,
       stopped_by("SIGTERM"), 1, SIGHUP},
      {"background job: an ignored SIGINT, then the writer delivers", "host-run", Where::kCallInput,
       Partner::kSilentWriter, 0, "", 0, SIGINT, done},
  };
  const RunFiles files(every_command_application());
  const RunFiles all_tiles(every_command_application(kAllTiles));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunFiles& run = c.partner == Partner::kStoppedTerminal ? all_tiles : files;
    const std::string fifo = run.path("fifo");
    std::filesystem::remove(fifo);
    std::filesystem::remove(run.path("a.out"));
    FifoPartner partner(fifo, c.partner);
    testing_support::ProcessOptions options;
    if (c.where == Where::kStandardOutput) options.output_path = partner.path();
    if (c.ignored != 0) options.ignored_signals = {c.ignored};
    Seen seen;
    std::jthread driver;
    options.started = [&](int pid) {
      if (c.signal != 0 || c.ignored != 0 || c.partner == Partner::kLateWriter)
        driver = std::jthread([&, pid] { drive(pid, c, partner, seen); });
    };
    // The diagnostic application completes at once after its release.
    const std::string sim =
        c.command == "run-diagnostic" ? "tile-state=5:0:3@release+0 tile-word=5:0x60000:1 tile-word=5:0x60100:7" : "";
    // A traced run writes a record for each tile it loads.
    const std::string log = c.partner == Partner::kStoppedTerminal ? "trace" : "off";
    const std::map<std::string, std::string> env{
        {"TARVEX_LOG", log}, {"TARVEX_SIM_TRACE", run.trace}, {"TARVEX_SIM", sim}};
    const auto result = testing_support::run_tarvex_sim(arguments(c, run, partner.path()), env, options);
    const Clock::time_point ended = Clock::now();
    if (driver.joinable()) driver.join();
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.signal != 0 || c.partner == Partner::kLateWriter) {
      EXPECT_TRUE(seen.waited) << "the run never waited in poll with its signals blocked";
    }
    if (c.signal != 0) {
      ASSERT_TRUE(seen.sent.has_value()) << "the run ended before the signal was sent";
      EXPECT_LT(ended - *seen.sent, std::chrono::seconds(1));
    }
    if (c.ignored != 0) {
      ASSERT_TRUE(seen.ignored_ticks.has_value()) << "the run ended on the ignored signal";
      // Asleep in poll, not turning around a pending signal it may not act on.
      EXPECT_LE(*seen.ignored_ticks, 5) << "CPU ticks in the " << kIgnoredSignalWatch.count() << " ms after it";
    }
    if (c.status == 0) {
      EXPECT_EQ(testing_support::read_file(run.path("a.out")), std::string(4, '\xa5'));
    }
    expect_clean_device(run.trace);
  }
}

// ---- Every step of a device run and every device wait ----
//
// A signal that meets the run on the device, not at a file: between two phases of a call that
// would run for hours, in a wait for a device that never answers, as the application is loaded,
// or while an output is written. The run is met where the row wants it by its own cue, never by
// the clock: a log record on standard output for a run that goes on for ever, or the simulated
// device itself, which stops the process (raise=SIGSTOP) at its own moment, such as once the
// host has watched a wait for 10 ms of device time; the test then sends the signal and SIGCONT.
// The device's report tells which wait the signal met and for how long the host had watched it.

// Call "long" of 2^32 - 1 phases and nothing in or out: some nineteen hours on the simulated
// device.
Application device_step_application() {
  Application app = every_command_application();
  app.host_exchange.calls.push_back(HostCall{"long", 0xc, 0xffffffff, {}, {}});
  return app;
}

struct StepCase {
  std::string name;
  std::vector<std::string> command;  // the subcommand, then what follows the three files
  std::string sim;                   // TARVEX_SIM
  // A log message after which the run is in the step to stop; empty where the device stops the
  // process (raise=SIGSTOP) at the moment the signal is to meet it.
  std::string cue;
  std::vector<int> signals;  // sent in turn; each but the last must leave the run going
  std::string error;
  std::string watched;  // the start of the device's line on the wait the signal met; empty for none
  bool released = true;  // whether the application had been released
  int ignored = 0;       // a signal the run starts with ignored, as under nohup; 0 for none
};

// The real time a signal gives a run that it must not stop.
constexpr std::chrono::milliseconds kStillRunning{300};
// How long a run may take to come to its cue, and then to end; a run that does not is killed, so
// that the failure shows.
constexpr std::chrono::seconds kToTheCue{20};
constexpr std::chrono::seconds kToTheEnd{5};

// The disposition of `signal` is SIG_IGN while it lives; the run started meanwhile inherits it.
class Ignored {
 public:
  explicit Ignored(int signal) : signal_(signal) {
    if (signal_ == 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(signal_, &ignore, &saved_);
  }
  ~Ignored() {
    if (signal_ != 0) ::sigaction(signal_, &saved_, nullptr);
  }
  Ignored(const Ignored&) = delete;
  Ignored& operator=(const Ignored&) = delete;

 private:
  int signal_;
  struct sigaction saved_ {};
};

// What the sender saw: when it sent the last signal, and whether the run outlived each earlier one.
struct Sending {
  std::optional<Clock::time_point> sent;
  bool outlived_the_ignored = true;
};

// Sends the signals of `c` once the run is at its cue, then lets a stopped run go on.
void send_at_cue(int pid, const StepCase& c, const std::string& log, Sending& sending) {
  const auto at_cue = [&] {
    return c.cue.empty() ? process_state(pid) == 'T' : text_of(log).find(c.cue) != std::string::npos;
  };
  const Clock::time_point started = Clock::now();
  while (!exited(pid) && !at_cue() && Clock::now() - started < kToTheCue)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (exited(pid)) return;
  if (!at_cue()) {
    ::kill(pid, SIGKILL);
    return;
  }
  for (std::size_t i = 0; i < c.signals.size(); ++i) {
    ::kill(pid, c.signals[i]);
    if (i + 1 == c.signals.size()) break;
    std::this_thread::sleep_for(kStillRunning);
    if (exited(pid)) sending.outlived_the_ignored = false;
  }
  if (c.cue.empty()) ::kill(pid, SIGCONT);
  sending.sent = Clock::now();
  while (!exited(pid) && Clock::now() - *sending.sent < kToTheEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!exited(pid)) ::kill(pid, SIGKILL);
}

// How long the host watched the wait that `start` begins the device's line on; -1 without one.
long watched_us(const std::string& trace, const std::string& start) {
  const std::string key = start + ", watched for ";
  const std::size_t at = trace.find(key);
  return at == std::string::npos ? -1 : std::strtol(trace.c_str() + at + key.size(), nullptr, 10);
}

TEST(SignalWaitTest, TerminationSignalsEndEveryStepAndDeviceWait) {
  // The device holds the run once the host has watched a wait for 10 ms.
  const std::string held_in_the_wait = " raise=SIGSTOP@watched:10000";
  // The device answers the final mark of the load at once and holds the run there: the signal is
  // pending as "application loaded" is logged, before anything is released.
  const std::string held_when_loaded = "answer-at-once raise=SIGSTOP@write:0x302c:3";
  // The device holds the run as it takes the last output phase's credit; the 40 MiB output is
  // then written in two pieces, and the signal stops the write between them.
  const std::string big_output = std::to_string(kTwoPieces);
  const StepCase cases[] = {
      {"host-run: a call of 2^32 - 1 phases", {"host-run", "long"}, "", "invoking host exchange call", {SIGTERM},
       "Error: stopped by SIGTERM\n", ""},
      {"host-run: a device that never answers a credit", {"host-run", "long"}, "stall-credit=2" + held_in_the_wait, "",
       {SIGTERM}, "Error: stopped by SIGTERM\n", "credit 2 not taken"},
      {"host-run under nohup: SIGHUP stays ignored, SIGTERM stops it", {"host-run", "long"}, "",
       "invoking host exchange call", {SIGHUP, SIGTERM}, "Error: stopped by SIGTERM\n", "", true, SIGHUP},
      {"host-run: credits the device holds at the release", {"host-run", "long"}, "register=0x3030:1" + held_in_the_wait,
       "", {SIGINT}, "Error: stopped by SIGINT\n", "credits held at the release not taken"},
      {"load: a tile batch the bootloader never answers", {"load"}, "stall-mark=1" + held_in_the_wait, "", {SIGINT},
       "Error: stopped by SIGINT\n", "mark 1 not answered", false},
      {"load: the autoloader stays busy", {"load"}, "autoloader-busy" + held_in_the_wait, "", {SIGQUIT},
       "Error: stopped by SIGQUIT\n", "autoloader step 1 busy", false},
      {"run-diagnostic: an application that never completes", {"run-diagnostic", "result"}, held_in_the_wait, "",
       {SIGHUP}, "Error: stopped by SIGHUP\n", "completion on tile 5 not seen"},
      {"run-output: an output phase whose credit is never taken", {"run-output", "-o", "out.bin"},
       "stall-credit=5" + held_in_the_wait, "", {SIGQUIT}, "Error: stopped by SIGQUIT\n", "credit 5 not taken"},
      {"load: a signal as the application is loaded", {"load"}, held_when_loaded, "", {SIGTERM},
       "Error: stopped by SIGTERM\n", "", false},
      {"run-diagnostic: a signal as the application is loaded", {"run-diagnostic", "result"}, held_when_loaded, "",
       {SIGTERM}, "Error: stopped by SIGTERM\n", "", false},
      {"run-output: a signal as the application is loaded", {"run-output", "-o", "out.bin"}, held_when_loaded, "",
       {SIGINT}, "Error: stopped by SIGINT\n", "", false},
      {"host-run: a signal as the application is loaded", {"host-run", "long"}, held_when_loaded, "", {SIGHUP},
       "Error: stopped by SIGHUP\n", "", false},
      {"run-output: a signal while a large output is written",
       {"run-output", "-o", "out.bin", "--page-size", big_output, "--page-offset", "0", "--size", big_output},
       "raise=SIGSTOP@credit:8", "", {SIGTERM}, "Error: stopped by SIGTERM while writing out.bin, which is left incomplete\n",
       ""},
  };
  const RunFiles files(device_step_application());
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{c.command[0], files.package, files.bootloader, files.configuration};
    for (std::size_t i = 1; i < c.command.size(); ++i)
      argv.push_back(c.command[i] == "out.bin" ? files.path("out.bin") : c.command[i]);
    // The run makes its log and its output anew: nothing of an earlier run may be seen.
    const std::string log = files.path("log");
    std::filesystem::remove(log);
    std::filesystem::remove(files.path("out.bin"));
    testing_support::ProcessOptions options;
    options.output_path = log;
    Sending sending;
    std::jthread sender;
    options.started = [&](int pid) { sender = std::jthread([&, pid] { send_at_cue(pid, c, log, sending); }); };
    const std::map<std::string, std::string> env{
        {"TARVEX_LOG", "debug"}, {"TARVEX_SIM_TRACE", files.trace}, {"TARVEX_SIM", c.sim}};
    testing_support::ProcessResult result;
    {
      const Ignored ignored(c.ignored);
      result = testing_support::run_tarvex_sim(argv, env, options);
    }
    const Clock::time_point ended = Clock::now();
    if (sender.joinable()) sender.join();
    std::string error = c.error;
    if (const std::size_t out = error.find("out.bin"); out != std::string::npos)
      error.replace(out, 7, files.path("out.bin"));
    EXPECT_EQ(result.err, error);
    EXPECT_EQ(result.status, 1);
    ASSERT_TRUE(sending.sent.has_value()) << "the run ended before the signal was sent, or never came to its cue";
    EXPECT_LT(ended - *sending.sent, std::chrono::seconds(1));
    EXPECT_TRUE(sending.outlived_the_ignored);
    expect_clean_device(files.trace);
    const std::string trace = testing_support::read_file(files.trace);
    // The device saw the run end with the signal pending: "host stopped by SIGTERM".
    EXPECT_NE(trace.find("host stopped by " + ipu::platform::signal_name(c.signals.back())), std::string::npos);
    EXPECT_NE(trace.find(c.released ? "\nreleased\n" : "\nnot released\n"), std::string::npos);
    // The host had been in the wait a while: the signal met it there.
    if (!c.watched.empty()) {
      EXPECT_GE(watched_us(trace, c.watched), 10'000);
    }
    // A write stopped after its first piece.
    if (c.error.find("while writing") != std::string::npos) {
      EXPECT_EQ(std::filesystem::file_size(files.path("out.bin")), ipu::platform::kBytesPerStopLook);
    }
  }
}

}  // namespace
}  // namespace device_run_test
