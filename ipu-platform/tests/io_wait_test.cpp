#include "ipu-platform/io_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
  return testing_support::run_forked([&] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ipu::platform::kTerminationSignals) sigaddset(&set, signal);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return std::string("mask");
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
    try {
      if (c.side == Side::kRead) {
        Bytes got;
        ipu::platform::read_to_end(read_end, got, 3);
        return "read " + std::to_string(got.size());
      }
      ipu::platform::write_all(write_end, Bytes(100, 1));
      return std::string("wrote");
    } catch (const ipu::platform::Error& error) {
      return error.message();
    }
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
  EXPECT_EQ(testing_support::run_forked([&] {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGTERM);
              pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
         auto [read_end, write_end] = pipe_ends(0);
         const pid_t reader = ::fork();
         if (reader == 0) {
           write_end.close();
           Bytes got;
           ipu::platform::read_to_end(read_end, got);
           ::_exit(got.size() == (std::size_t{1} << 20) ? 0 : 1);
         }
         read_end.close();
         ipu::platform::write_all(write_end, Bytes(std::size_t{1} << 20, 7));
         write_end.close();
         int status = 0;
         ::waitpid(reader, &status, 0);
         return std::string(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "arrived" : "lost");
       },
       "arrived"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::run_forked([&] {
                sigset_t set;
                sigemptyset(&set);
                for (const int signal : ipu::platform::kTerminationSignals) sigaddset(&set, signal);
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
                ::signal(SIGPIPE, SIG_IGN);
                try {
                  return c.work();
                } catch (const ipu::platform::Error& error) {
                  return error.message();
                }
              }),
              c.outcome);
  }
}

// In a child of its own: the termination signals blocked and SIGPIPE ignored, as in a device run,
// and a watchdog that ends the child should a write or a read sleep where no termination signal
// reaches it. The outcome's text, or the message of the error the work threw.
std::optional<std::string> run_in_device_run(const std::function<std::string()>& work) {
  return testing_support::run_forked([&] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ipu::platform::kTerminationSignals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(10);
    try {
      return work();
    } catch (const ipu::platform::Error& error) {
      return error.message();
    }
  });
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
void fill(const char* path) {
  const Descriptor writer(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const Bytes block(256, 'x');
  while (::write(writer.fd(), block.data(), block.size()) > 0) {
  }
}

// A child that reads `from` until `size` bytes came; whether they did.
bool drained_by_child(Descriptor& from, std::size_t size, const std::function<void()>& write) {
  const pid_t reader = ::fork();
  if (reader == 0) {
    std::size_t got = 0;
    std::vector<char> buffer(65536);
    for (ssize_t n = 0; got < size && (n = ::read(from.fd(), buffer.data(), buffer.size())) > 0;)
      got += static_cast<std::size_t>(n);
    ::_exit(got == size ? 0 : 1);
  }
  write();
  int status = 0;
  ::waitpid(reader, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ? ", still blocking" : ", now non-blocking"; }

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
      {"1 MiB through a terminal that a reader drains",
       [&] {
         Terminal t = open_terminal();
         termios raw{};
         ::tcgetattr(t.terminal.fd(), &raw);
         ::cfmakeraw(&raw);
         ::tcsetattr(t.terminal.fd(), TCSANOW, &raw);
         const bool arrived = drained_by_child(t.master, kMiB, [&] {
           if (!ipu::platform::write_fully(t.terminal.fd(), Bytes(kMiB, 'z')).ok()) ::_exit(1);
         });
         return std::string(arrived ? "arrived" : "lost") + blocking(t.terminal.fd());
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
         const bool arrived = drained_by_child(ends.second, kMiB, [&] {
           if (!ipu::platform::write_fully(ends.first.fd(), Bytes(kMiB, 's')).ok()) ::_exit(1);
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

// The mode a descriptor's reads and writes wait in.
TEST(IoWait, ModeOfADescriptor) {
  testing_support::TempDir dir;
  ipu::platform::write_file(dir / "file", Bytes{1});
  const Descriptor file = Descriptor::open_read(dir / "file");
  EXPECT_FALSE(ipu::platform::IoWaitMode::of(file.fd()).waits);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const Descriptor read_end(fds[0]);
  const Descriptor write_end(fds[1]);
  const auto mode = ipu::platform::IoWaitMode::of(read_end.fd());
  EXPECT_TRUE(mode.waits);
  EXPECT_TRUE(mode.nonblocking);
}

}  // namespace
