#include "ipu-platform/io_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipu-platform/files.hpp"
#include "testing/process.hpp"

// With the termination signals blocked, as in a device run, a wait for a pipe whose other end
// never delivers ends on a pending termination signal; a pipe that is ready is served first.
// Each case runs in a child process, since it changes the signal mask.
namespace {

using ipu::platform::Descriptor;
using Bytes = std::vector<std::uint8_t>;

// How long a case's child, and each process it forks, may take: a write or a read that sleeps
// where no termination signal reaches it ends so, and its case fails.
constexpr unsigned kWatchdogSeconds = 10;

// In a child of its own: the termination signals blocked and SIGPIPE ignored, as in a device run,
// and a watchdog. The outcome's text, or the message of the error the work threw.
std::optional<std::string> run_in_device_run(const std::function<std::string()>& work) {
  return testing_support::run_forked([&] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ipu::platform::kTerminationSignals) sigaddset(&set, signal);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return std::string("mask");
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(kWatchdogSeconds);
    try {
      return work();
    } catch (const ipu::platform::Error& error) {
      return error.message();
    }
  });
}

// The other party of a case, in a process of its own with a watchdog of its own (a forked child
// inherits no alarm). Its process id.
pid_t start_partner(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kWatchdogSeconds);
    ::_exit(work() ? 0 : 1);
  }
  return pid;
}

// Whether the partner did its work.
bool partner_succeeded(pid_t partner) {
  int status = 0;
  return ::waitpid(partner, &status, 0) == partner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Side { kRead, kWrite };

struct Case {
  std::string name;
  Side side;
  bool nonblocking;  // the run's end, as a file opened without waiting has it
  bool ready;        // the pipe holds data to read, or has room to write
  int signal;        // pending before the wait; 0 for none
  std::string outcome;
};

// The outcome of one read or write of the case's pipe end in a child with every termination
// signal blocked.
std::optional<std::string> run_case(const Case& c) {
  return run_in_device_run([&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | (c.nonblocking ? O_NONBLOCK : 0)) != 0) return std::string("pipe");
    const Descriptor read_end(fds[0]);
    const Descriptor write_end(fds[1]);
    if (c.side == Side::kWrite && !c.ready) {
      const int flags = ::fcntl(fds[1], F_GETFL);
      ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
      const Bytes block(4096, 1);
      while (::write(fds[1], block.data(), block.size()) > 0) {
      }
      ::fcntl(fds[1], F_SETFL, flags);
    }
    if (c.side == Side::kRead && c.ready) ipu::platform::write_all(write_end, Bytes{1, 2, 3});
    if (c.signal != 0) ::kill(::getpid(), c.signal);
    if (c.side == Side::kRead) {
      Bytes got;
      ipu::platform::read_to_end(read_end, got, 3);
      return "read " + std::to_string(got.size());
    }
    ipu::platform::write_all(write_end, Bytes(100, 1));
    return std::string("wrote");
  });
}

TEST(IoWait, PendingTerminationSignalsEndWaitsForPipes) {
  const Case cases[] = {
      {"silent writer, SIGTERM", Side::kRead, false, false, SIGTERM, "stopped by SIGTERM while waiting for a file"},
      {"silent writer, non-blocking, SIGINT", Side::kRead, true, false, SIGINT,
       "stopped by SIGINT while waiting for a file"},
      {"full pipe, SIGHUP", Side::kWrite, false, false, SIGHUP, "stopped by SIGHUP while waiting for a file"},
      {"full pipe, non-blocking, SIGQUIT", Side::kWrite, true, false, SIGQUIT,
       "stopped by SIGQUIT while waiting for a file"},
      {"data to read, SIGTERM", Side::kRead, false, true, SIGTERM, "read 3"},
      {"room to write, SIGTERM", Side::kWrite, false, true, SIGTERM, "wrote"},
      {"room to write, non-blocking", Side::kWrite, true, true, 0, "wrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_case(c), c.outcome);
  }
}

// A regular file never waits: a pending signal changes nothing.
TEST(IoWait, RegularFilesIgnorePendingSignals) {
  testing_support::TempDir dir;
  const auto path = dir / "file";
  EXPECT_EQ(run_in_device_run([&] {
              ::kill(::getpid(), SIGTERM);
              ipu::platform::write_file(path, Bytes(70000, 9));
              return std::to_string(ipu::platform::read_file(path).size());
            }),
            "70000");
}

// A call that fails, with or without a wait before it, gives its OS error, and so does a wait
// that cannot make its signal descriptor; a partner that takes
// the bytes a pipe buffer at a time gets all of them from a blocking writer. Each case runs with
// the termination signals blocked and SIGPIPE ignored, as in a device run.
TEST(IoWait, FailedCallsGiveTheOsErrorAndLargeWritesArriveWhole) {
  struct FailureCase {
    std::string name;
    std::function<std::string()> work;
    std::string outcome;
  };
  const auto pipe_ends = [](int flags) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) throw ipu::platform::Error("pipe");
    return std::pair(Descriptor(fds[0]), Descriptor(fds[1]));
  };
  const auto write_to_gone_reader = [&](int flags) {
    return [&pipe_ends, flags] {
      auto [read_end, write_end] = pipe_ends(flags);
      read_end.close();
      ipu::platform::write_all(write_end, Bytes(100, 1));
      return std::string("wrote");
    };
  };
  testing_support::TempDir dir;
  const FailureCase cases[] = {
      {"reader gone", write_to_gone_reader(0), "Broken pipe (os error 32)"},
      {"reader gone, non-blocking", write_to_gone_reader(O_NONBLOCK), "Broken pipe (os error 32)"},
      {"a directory read",
       [&] {
         Bytes got;
         ipu::platform::read_to_end(Descriptor::open_read(dir.path()), got);
         return std::string("read");
       },
       "Is a directory (os error 21)"},
      {"no descriptor left for the signal wait",
       [&] {
         auto [read_end, write_end] = pipe_ends(0);
         const rlimit few{64, 64};
         if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("limit");
         // Every descriptor taken, and given back before the outcome is put into words (the
         // sanitizers need one to check a virtual call).
         std::vector<Descriptor> taken;
         taken.reserve(64);
         for (int fd = ::dup(read_end.fd()); fd >= 0; fd = ::dup(read_end.fd())) taken.emplace_back(fd);
         const ipu::platform::IoOutcome outcome = ipu::platform::wait_ready(read_end.fd(), POLLIN);
         taken.clear();
         return ipu::platform::io_outcome_error(outcome).message();
       },
       "Too many open files (os error 24)"},
      {"1 MiB through a pipe that a reader drains",
       [&] {
         // The pair's ends by name: clang does not capture structured bindings.
         auto ends = pipe_ends(0);
         Descriptor& read_end = ends.first;
         Descriptor& write_end = ends.second;
         const pid_t reader = start_partner([&] {
           write_end.close();
           Bytes got;
           ipu::platform::read_to_end(read_end, got);
           return got.size() == (std::size_t{1} << 20);
         });
         read_end.close();
         ipu::platform::write_all(write_end, Bytes(std::size_t{1} << 20, 7));
         write_end.close();
         return std::string(partner_succeeded(reader) ? "arrived" : "lost");
       },
       "arrived"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_in_device_run(c.work), c.outcome);
  }
}

// A pseudo-terminal: the master, and the terminal itself opened blocking, as a login shell's
// standard output is.
struct Terminal {
  Descriptor master;
  Descriptor terminal;
};

Terminal open_terminal() {
  Terminal t{Descriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), Descriptor()};
  if (!t.master.is_open() || ::grantpt(t.master.fd()) != 0 || ::unlockpt(t.master.fd()) != 0)
    throw ipu::platform::Error("posix_openpt");
  t.terminal = Descriptor(::open(::ptsname(t.master.fd()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.terminal.is_open()) throw ipu::platform::Error("open terminal");
  return t;
}

// Fills `fd`'s file through a non-blocking description of the test's own until it takes no more.
// A terminal hands written bytes on to its reader's side after the write returns, so room may
// show a moment after a write was refused: it is full once a pause shows none.
void fill(const char* path) {
  const Descriptor writer(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const Bytes block(256, 'x');
  pollfd room{writer.fd(), POLLOUT, 0};
  do {
    while (::write(writer.fd(), block.data(), block.size()) > 0) {
    }
  } while (::poll(&room, 1, 50) == 1);
}

// The bytes i % 251 from i = 0: a piece lost, repeated or out of order shows.
Bytes numbered(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

// How a partner reads: at most `piece` bytes at a time, sleeping `pause` after each read.
struct Reading {
  std::size_t piece = 65536;
  std::chrono::microseconds pause{0};
};

// Whether a partner that reads `from` while `write` runs gets `expected`, every byte in order.
bool drained_by_child(const Descriptor& from, const Bytes& expected, const std::function<void()>& write,
                      Reading reading = {}) {
  const pid_t reader = start_partner([&] {
    Bytes got(expected.size());
    std::size_t have = 0;
    for (ssize_t n = 0; have < got.size(); have += static_cast<std::size_t>(n)) {
      n = ::read(from.fd(), got.data() + have, std::min(reading.piece, got.size() - have));
      if (n <= 0) return false;
      std::this_thread::sleep_for(reading.pause);
    }
    return got == expected;
  });
  write();
  return partner_succeeded(reader);
}

std::string blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ? ", still blocking" : ", now non-blocking"; }

enum class End { kTerminal, kMaster };

// Writes `size` numbered bytes through one end of a terminal that passes bytes as they are, while a
// partner reads them at the other end: whether every byte came, in order, and whether the end's
// description stayed blocking. The writer first runs `become` on its end (and gives up when it
// fails).
std::string through_terminal(End end, std::size_t size, Reading reading = {},
                             const std::function<bool(int)>& become = [](int) { return true; }) {
  Terminal t = open_terminal();
  termios raw{};
  ::tcgetattr(t.terminal.fd(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(t.terminal.fd(), TCSANOW, &raw);
  const Descriptor& to = end == End::kMaster ? t.master : t.terminal;
  const Descriptor& from = end == End::kMaster ? t.terminal : t.master;
  const Bytes bytes = numbered(size);
  const bool arrived = drained_by_child(
      from, bytes,
      [&] {
        if (!become(to.fd()) || !ipu::platform::write_fully(to.fd(), bytes).ok()) ::_exit(1);
      },
      reading);
  return std::string(arrived ? "arrived" : "lost") + blocking(to.fd());
}

// A terminal reports room for a few hundred bytes as writable, and a larger blocking write sleeps
// in the terminal layer until the reader takes it: the write goes through a non-blocking
// description of its own, so a pending termination signal ends it. A socket takes non-blocking
// sends. The description shared with others stays blocking, and a partner that reads gets every
// byte.
TEST(IoWait, WritesToTerminalsAndSocketsNeverSleep) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto socket_pair = [] {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw ipu::platform::Error("socketpair");
    return std::pair(Descriptor(fds[0]), Descriptor(fds[1]));
  };
  struct WriteCase {
    std::string name;
    std::function<std::string()> work;
    std::string outcome;
  };
  const WriteCase cases[] = {
      {"terminal with less room than the write, SIGTERM",
       [] {
         Terminal t = open_terminal();
         fill(::ptsname(t.master.fd()));
         // Reading a little makes room for less than the write, and poll calls that writable. The
         // terminal wakes no writer before its reader has taken nearly all, so poll is asked
         // again until the room shows.
         std::vector<char> taken(1024);
         if (::read(t.master.fd(), taken.data(), taken.size()) <= 0) return std::string("read");
         pollfd room{t.terminal.fd(), POLLOUT, 0};
         for (int tries = 0; tries < 5000 && ::poll(&room, 1, 0) != 1; ++tries)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         if (room.revents != POLLOUT) return std::string("no room appeared");
         ::kill(::getpid(), SIGTERM);
         return ipu::platform::io_outcome_error(ipu::platform::write_fully(t.terminal.fd(), Bytes(64 * 1024, 'y')))
                    .message() +
                blocking(t.terminal.fd());
       },
       "stopped by SIGTERM while waiting for a file, still blocking"},
      {"terminal whose reader stopped, SIGHUP",
       [] {
         Terminal t = open_terminal();
         fill(::ptsname(t.master.fd()));
         ::kill(::getpid(), SIGHUP);
         return ipu::platform::io_outcome_error(ipu::platform::write_fully(t.terminal.fd(), "record\n")).message();
       },
       "stopped by SIGHUP while waiting for a file"},
      {"1 MiB through a terminal that a reader drains", [] { return through_terminal(End::kTerminal, kMiB); },
       "arrived, still blocking"},
      // A new open of a master's name makes a new terminal: the master is written as it is, poll
      // first, then at most 4096 bytes.
      {"1 MiB through a master while the terminal is drained", [] { return through_terminal(End::kMaster, kMiB); },
       "arrived, still blocking"},
      // Its writes wait for room in the terminal layer: every byte still comes, in order.
      {"256 KiB through a master whose terminal reads slowly",
       [] {
         const Reading slowly{.piece = 500, .pause = std::chrono::microseconds(200)};
         return through_terminal(End::kMaster, 256 * 1024, slowly);
       },
       "arrived, still blocking"},
      {"socket whose reader stopped, SIGQUIT",
       [&] {
         auto [ours, theirs] = socket_pair();
         while (::send(ours.fd(), "xxxxxxxx", 8, MSG_DONTWAIT) > 0) {
         }
         ::kill(::getpid(), SIGQUIT);
         return ipu::platform::io_outcome_error(ipu::platform::write_fully(ours.fd(), "record\n")).message() +
                blocking(ours.fd());
       },
       "stopped by SIGQUIT while waiting for a file, still blocking"},
      {"1 MiB through a socket that a reader drains",
       [&] {
         auto ends = socket_pair();
         const Bytes bytes = numbered(kMiB);
         const bool arrived = drained_by_child(ends.second, bytes, [&] {
           if (!ipu::platform::write_fully(ends.first.fd(), bytes).ok()) ::_exit(1);
         });
         return std::string(arrived ? "arrived" : "lost");
       },
       "arrived"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_in_device_run(c.work), c.outcome);
  }
}

// Another user's terminal, as under su, cannot be opened anew: it is written through the
// description it was given, poll first and then at most 4096 bytes, and a reader that reads slowly
// still gets every byte, in order.
TEST(IoWait, AnotherUsersTerminalGetsEveryByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can write as another user to a terminal it keeps";
  // Root keeps the terminal; the writer becomes nobody, whose new open of it is refused.
  const auto become_nobody = [](int fd) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      return false;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return !Descriptor(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)).is_open();
  };
  const Reading slowly{.piece = 500, .pause = std::chrono::microseconds(200)};
  EXPECT_EQ(run_in_device_run([&] { return through_terminal(End::kTerminal, 256 * 1024, slowly, become_nobody); }),
            "arrived, still blocking");
}

// A FIFO opened without waiting for a writer is waited for at its first read, until the writer
// comes or a termination signal does; before, it read as empty at once.
TEST(IoWait, AFifoInputWaitsForItsWriter) {
  testing_support::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run_in_device_run([&] {
              const Descriptor reader = Descriptor::open_read(fifo, ipu::platform::OpenWait::kNoWait);
              ::kill(::getpid(), SIGTERM);
              Bytes got;
              ipu::platform::read_to_end(reader, got);
              return "read " + std::to_string(got.size());
            }),
            "stopped by SIGTERM while waiting for a file");
}

// A file that poll calls writable may still refuse a write, and poll would call it so again at
// once: an eventfd whose counter is 1 below its largest value (2^64 - 2) takes no 2 until its
// reader reads the counter, and is writable for poll all along. Such a write tries again after
// pauses that a termination signal ends, and that take little processor time.
enum class Refusal {
  kSignalPending,  // the signal is pending before the write
  kSignalSent,     // a partner sends the signal once the write has begun
  kLateReader,     // a partner reads the counter a while after the write has begun
};

struct RefusalCase {
  std::string name;
  Refusal refusal;
  int signal;
  std::string outcome;
};

constexpr std::uint64_t kNearlyFull = 0xfffffffffffffffd;
constexpr std::uint64_t kAdded = 2;

std::chrono::nanoseconds processor_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs in the case's child: the outcome of writing 2 to the nearly full counter.
std::string write_refused(const RefusalCase& c) {
  const Descriptor counter(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (::write(counter.fd(), &kNearlyFull, 8) != 8) return "fill";
  pollfd room{counter.fd(), POLLOUT, 0};
  if (::poll(&room, 1, 0) != 1) return "not writable for poll";
  // The write's own cue: the partner acts once the write is about to begin.
  int cue[2];
  if (::pipe2(cue, O_CLOEXEC) != 0) return "pipe";
  const Descriptor cue_read(cue[0]);
  const Descriptor cue_write(cue[1]);
  const pid_t writer = ::getpid();
  const pid_t partner = start_partner([&] {
    char go = 0;
    if (::read(cue_read.fd(), &go, 1) != 1) return false;
    if (c.refusal == Refusal::kSignalSent) return ::kill(writer, c.signal) == 0;
    if (c.refusal == Refusal::kSignalPending) return true;
    // The write meets the refusal for a while before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::uint64_t value = 0;
    if (::read(counter.fd(), &value, 8) != 8 || value != kNearlyFull) return false;
    pollfd added{counter.fd(), POLLIN, 0};
    return ::poll(&added, 1, -1) == 1 && ::read(counter.fd(), &value, 8) == 8 && value == kAdded;
  });
  if (c.refusal == Refusal::kSignalPending) ::kill(writer, c.signal);
  const auto started = std::chrono::steady_clock::now();
  const auto processor_started = processor_time();
  if (::write(cue_write.fd(), "!", 1) != 1) return "cue";
  const ipu::platform::IoOutcome outcome =
      ipu::platform::write_fully(counter.fd(), std::span(reinterpret_cast<const std::uint8_t*>(&kAdded), 8));
  const auto processor = processor_time() - processor_started;
  const auto waited = std::chrono::steady_clock::now() - started;
  const bool partner_done = partner_succeeded(partner);
  if (!outcome.ok()) return ipu::platform::io_outcome_error(outcome).message();
  // A write that spun would take the processor for all of the wait.
  const bool idle = processor * 4 < waited;
  return std::string("wrote") + (idle ? ", idle while refused" : ", busy while refused") +
         (partner_done ? ", the reader got it" : ", the reader did not get it");
}

TEST(IoWait, AWriteThatPollCallsReadyButTheFileRefusesWaitsWithoutSpinning) {
  const RefusalCase cases[] = {
      {"SIGTERM pending", Refusal::kSignalPending, SIGTERM, "stopped by SIGTERM while waiting for a file"},
      {"SIGINT while refused", Refusal::kSignalSent, SIGINT, "stopped by SIGINT while waiting for a file"},
      {"a reader that reads late", Refusal::kLateReader, 0, "wrote, idle while refused, the reader got it"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_in_device_run([&] { return write_refused(c); }), c.outcome);
  }
}

// The mode a descriptor's reads and writes wait in, and whether a new open of its name is the
// same file.
TEST(IoWait, ModeOfADescriptor) {
  testing_support::TempDir dir;
  ipu::platform::write_file(dir / "file", Bytes{1});
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto pipe_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw ipu::platform::Error("pipe");
    ::close(fds[0]);
    return Descriptor(fds[1]);
  };
  const auto socket_end = [] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw ipu::platform::Error("socketpair");
    ::close(fds[1]);
    return Descriptor(fds[0]);
  };
  const auto opened = [](const std::string& path, int flags) {
    return Descriptor(::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC));
  };
  struct ModeCase {
    std::string name;
    std::function<Descriptor()> open;
    std::string mode;
  };
  const ModeCase cases[] = {
      {"regular file", [&] { return opened(dir / "file", O_RDONLY); }, ""},
      {"non-blocking pipe", pipe_end, "waits non-blocking writable reopenable"},
      {"FIFO", [&] { return opened(dir / "fifo", O_RDWR); }, "waits writable reopenable"},
      {"terminal", [] { return std::move(open_terminal().terminal); }, "waits writable reopenable"},
      {"master", [] { return std::move(open_terminal().master); }, "waits writable"},
      {"/dev/null", [&] { return opened("/dev/null", O_WRONLY); }, "waits writable"},
      {"socket", socket_end, "waits socket writable"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Descriptor file = c.open();
    ASSERT_TRUE(file.is_open());
    const auto mode = ipu::platform::IoWaitMode::of(file.fd());
    std::string words;
    for (const auto& [set, word] : {std::pair(mode.waits, "waits"), std::pair(mode.nonblocking, "non-blocking"),
                                    std::pair(mode.socket, "socket"), std::pair(mode.writable, "writable"),
                                    std::pair(mode.reopenable, "reopenable")})
      if (set) words += words.empty() ? word : std::string(" ") + word;
    EXPECT_EQ(words, c.mode);
  }
}

}  // namespace
