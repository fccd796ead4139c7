#include "ipu-platform/io_wait.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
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
