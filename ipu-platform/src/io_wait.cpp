#include "ipu-platform/io_wait.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace ipu::platform {

namespace {

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

static_assert(kTerminationSignals[0] == SIGINT && kTerminationSignals[1] == SIGTERM &&
              kTerminationSignals[2] == SIGHUP && kTerminationSignals[3] == SIGQUIT);

sigset_t termination_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

// The first termination signal that is pending (0: none).
int pending_termination_signal() noexcept {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (const int signal : kTerminationSignals)
    if (sigismember(&pending, signal) == 1) return signal;
  return 0;
}

// A descriptor that is readable while a termination signal is pending; closed when it goes.
class SignalDescriptor {
 public:
  SignalDescriptor() noexcept {
    const sigset_t set = termination_set();
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    error_ = fd_ < 0 ? errno : 0;
  }
  ~SignalDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;

  int fd() const noexcept { return fd_; }
  int error() const noexcept { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

Error io_outcome_error(const IoOutcome& outcome) {
  if (outcome.signal != 0)
    return Error(fmt::format("stopped by {} while waiting for a file", signal_name(outcome.signal)));
  return os_error(outcome.os_error);
}

void throw_io_outcome(const IoOutcome& outcome) { throw io_outcome_error(outcome); }

IoWaitMode IoWaitMode::of(int fd) noexcept {
  IoWaitMode mode;
  struct stat info {};
  if (::fstat(fd, &info) == 0) mode.waits = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  const int flags = ::fcntl(fd, F_GETFL);
  mode.nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  return mode;
}

IoOutcome wait_ready(int fd, short events) noexcept {
  const SignalDescriptor signals;
  if (signals.fd() < 0) return IoOutcome{.os_error = signals.error()};
  pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) break;
    const int error = errno;
    if (error != EINTR) return IoOutcome{.os_error = error};
  }
  // A file that is ready is served. The signal stays pending, so every later wait of the run
  // ends at once and the run winds down, while its error report can still be written.
  if (fds[1].revents != 0) return {};
  const int signal = pending_termination_signal();
  return IoOutcome{.signal = signal != 0 ? signal : SIGTERM};
}

std::ptrdiff_t read_some(int fd, const IoWaitMode& mode, std::uint8_t* to, std::size_t size,
                         IoOutcome& outcome) noexcept {
  bool wait = mode.waits && !mode.nonblocking;
  for (;;) {
    if (wait) {
      outcome = wait_ready(fd, POLLIN);
      if (!outcome.ok()) return -1;
    }
    const ssize_t n = ::read(fd, to, size);
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if ((error == EAGAIN || error == EWOULDBLOCK) && mode.waits) {
      wait = true;
      continue;
    }
    outcome = IoOutcome{.os_error = error};
    return -1;
  }
}

IoOutcome write_fully(int fd, std::span<const std::uint8_t> bytes) noexcept {
  const IoWaitMode mode = IoWaitMode::of(fd);
  bool wait = mode.waits && !mode.nonblocking;
  while (!bytes.empty()) {
    std::size_t chunk = bytes.size();
    if (wait) {
      if (const IoOutcome outcome = wait_ready(fd, POLLOUT); !outcome.ok()) return outcome;
      // Room for one pipe buffer is what readiness promises; more could wait inside write(2).
      if (!mode.nonblocking) chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    const int error = n < 0 ? errno : EIO;
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && mode.waits) {
      wait = true;
      continue;
    }
    if (n <= 0) return IoOutcome{.os_error = error};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ipu::platform
