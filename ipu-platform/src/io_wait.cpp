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
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ipu-platform/files.hpp"
#include "ipu-platform/termination.hpp"

namespace ipu::platform {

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
  // Readable while a termination signal is pending.
  const sigset_t set = watched_termination_signals();
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    const int error = errno;
    return IoOutcome{.os_error = error};
  }
  const Descriptor signals(signal_fd);
  pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      const int error = errno;
      if (error != EINTR) return IoOutcome{.os_error = error};
      continue;
    }
    // A file that is ready is served. The signal stays pending, so every later wait of the run
    // ends at once and the run winds down, while its error report can still be written.
    if (fds[1].revents != 0) return {};
    // A signal taken by someone else between the poll and this look is no reason to stop.
    if (const int signal = pending_termination_signal(); signal != 0) return IoOutcome{.signal = signal};
  }
}

namespace {

// Runs `call`, one read(2) or write(2) of `fd`, until it is neither interrupted nor would block: a
// file that may wait is polled for `events` first where it is blocking, and after EAGAIN where it
// is not. `call` is told whether a wait came before it. The byte count, or -1 with `outcome`
// filled.
template <class Call>
std::ptrdiff_t call_when_ready(int fd, short events, const IoWaitMode& mode, IoOutcome& outcome, Call&& call) {
  bool wait = mode.waits && !mode.nonblocking;
  for (;;) {
    if (wait) {
      outcome = wait_ready(fd, events);
      if (!outcome.ok()) return -1;
    }
    const ssize_t n = call(wait);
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

}  // namespace

std::ptrdiff_t read_some(int fd, const IoWaitMode& mode, std::uint8_t* to, std::size_t size,
                         IoOutcome& outcome) noexcept {
  return call_when_ready(fd, POLLIN, mode, outcome, [&](bool) { return ::read(fd, to, size); });
}

IoOutcome write_fully(int fd, std::span<const std::uint8_t> bytes) noexcept {
  const IoWaitMode mode = IoWaitMode::of(fd);
  IoOutcome outcome;
  while (!bytes.empty()) {
    const std::ptrdiff_t n = call_when_ready(fd, POLLOUT, mode, outcome, [&](bool waited) {
      // Room for one pipe buffer is what readiness promises; more could wait inside write(2).
      const std::size_t chunk =
          waited && !mode.nonblocking ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
      return ::write(fd, bytes.data(), chunk);
    });
    if (n < 0) return outcome;
    if (n == 0) return IoOutcome{.os_error = EIO};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoOutcome write_fully(int fd, std::string_view text) noexcept {
  return write_fully(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ipu::platform
