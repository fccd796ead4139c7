#include "ipu-platform/io_wait.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
  if (::fstat(fd, &info) == 0) {
    mode.waits = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    mode.socket = S_ISSOCK(info.st_mode);
    mode.file = FileIdentity{.device = info.st_dev, .inode = info.st_ino};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  mode.nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  mode.writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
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

// Runs `call`, one read, write or send of `fd`, until it is neither interrupted nor would block.
// A file that may wait (`waits`) is polled for `events` before the first call when `wait_first`,
// and after each EAGAIN. The byte count, or -1 with `outcome` filled.
template <class Call>
std::ptrdiff_t call_when_ready(int fd, short events, bool waits, bool wait_first, IoOutcome& outcome, Call&& call) {
  bool wait = waits && wait_first;
  for (;;) {
    if (wait) {
      outcome = wait_ready(fd, events);
      if (!outcome.ok()) return -1;
    }
    const ssize_t n = call();
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if ((error == EAGAIN || error == EWOULDBLOCK) && waits) {
      // Poll may call a file ready that still takes nothing (a terminal with room for one byte,
      // where a line feed takes two): a pending signal ends such a run of refusals too.
      if (const int signal = pending_termination_signal(); signal != 0) {
        outcome = IoOutcome{.signal = signal};
        return -1;
      }
      wait = true;
      continue;
    }
    outcome = IoOutcome{.os_error = error};
    return -1;
  }
}

// A non-blocking description of the file behind `fd` of its own, or none where the file cannot be
// opened anew. O_NOCTTY: a terminal opened so never becomes the process's controlling terminal.
Descriptor own_description(int fd) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return Descriptor(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

}  // namespace

std::ptrdiff_t read_some(int fd, const IoWaitMode& mode, std::uint8_t* to, std::size_t size,
                         IoOutcome& outcome) noexcept {
  return call_when_ready(fd, POLLIN, mode.waits, true, outcome, [&] { return ::read(fd, to, size); });
}

WriteEnd::WriteEnd(int fd) noexcept : fd_(fd) {
  const IoWaitMode mode = IoWaitMode::of(fd);
  file_ = mode.file;
  waits_ = mode.waits;
  // A descriptor that is not open for writing keeps failing as it would.
  if (!waits_ || mode.nonblocking || !mode.writable) return;
  if (mode.socket) {
    way_ = Way::kSend;
    return;
  }
  own_ = own_description(fd);
  if (own_.is_open()) {
    fd_ = own_.fd();
  } else {
    way_ = Way::kShared;
  }
}

IoOutcome WriteEnd::write_fully(std::span<const std::uint8_t> bytes) noexcept {
  IoOutcome outcome;
  while (!bytes.empty()) {
    const std::ptrdiff_t n = call_when_ready(fd_, POLLOUT, waits_, way_ == Way::kShared, outcome, [&] {
      switch (way_) {
        case Way::kSend: return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        case Way::kShared: return ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        case Way::kWrite: break;
      }
      return ::write(fd_, bytes.data(), bytes.size());
    });
    if (n < 0) return outcome;
    if (n == 0) return IoOutcome{.os_error = EIO};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

bool WriteEnd::made_for(int fd) const noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && FileIdentity{.device = info.st_dev, .inode = info.st_ino} == file_;
}

IoOutcome WriteEnd::write_fully(std::string_view text) noexcept {
  return write_fully(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoOutcome write_fully(int fd, std::span<const std::uint8_t> bytes) noexcept { return WriteEnd(fd).write_fully(bytes); }

IoOutcome write_fully(int fd, std::string_view text) noexcept { return WriteEnd(fd).write_fully(text); }

}  // namespace ipu::platform
