#include "ipu-platform/io_wait.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/major.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

namespace {

FileIdentity identity(const struct stat& info) noexcept {
  return FileIdentity{.device = info.st_dev, .inode = info.st_ino, .special = info.st_rdev};
}

// The slave side of a Unix 98 pseudo-terminal, /dev/pts/N.
bool pty_slave(const struct stat& info) noexcept {
  const unsigned int number = major(info.st_rdev);
  return S_ISCHR(info.st_mode) && number >= UNIX98_PTY_SLAVE_MAJOR &&
         number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// Polls `fd` for `events` (no file when `fd` is negative) together with the termination signals,
// for at most `timeout_ms` (-1: without a limit).
IoOutcome wait_with_signals(int fd, short events, int timeout_ms) noexcept {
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
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      const int error = errno;
      if (error != EINTR) return IoOutcome{.os_error = error};
      continue;
    }
    // A file that is ready is served. The signal stays pending, so every later wait of the run
    // ends at once and the run winds down, while its error report can still be written.
    if (ready == 0 || fds[1].revents != 0) return {};
    // A signal taken by someone else between the poll and this look is no reason to stop.
    if (const int signal = pending_termination_signal(); signal != 0) return IoOutcome{.signal = signal};
  }
}

// The pauses after a call that poll called ready and the file still refused: from 1 ms, doubling
// up to 64 ms while the refusals go on, so that a file that keeps refusing costs no processor time
// and is tried again soon after its reader reads.
constexpr int kFirstRefusalPauseMs = 1;
constexpr int kLongestRefusalPauseMs = 64;

}  // namespace

IoWaitMode IoWaitMode::of(int fd) noexcept {
  IoWaitMode mode;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    mode.waits = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    mode.socket = S_ISSOCK(info.st_mode);
    mode.reopenable = S_ISFIFO(info.st_mode) || pty_slave(info);
    mode.file = identity(info);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  mode.nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  mode.writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  return mode;
}

IoOutcome wait_ready(int fd, short events) noexcept { return wait_with_signals(fd, events, -1); }

namespace {

// Runs `call`, one read, write or send of `fd`, until it is neither interrupted nor would block.
// A file that may wait (`waits`) is polled for `events` before the first call when `wait_first`,
// and after each EAGAIN, after a pause where poll had called it ready. The byte count, or -1 with
// `outcome` filled.
template <class Call>
std::ptrdiff_t call_when_ready(int fd, short events, bool waits, bool wait_first, IoOutcome& outcome, Call&& call) {
  bool wait = waits && wait_first;
  int pause_ms = 0;
  for (;;) {
    if (wait) {
      outcome = wait_ready(fd, events);
      if (!outcome.ok()) return -1;
    }
    const ssize_t n = call();
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if ((error != EAGAIN && error != EWOULDBLOCK) || !waits) {
      outcome = IoOutcome{.os_error = error};
      return -1;
    }
    // Poll may call a file ready that still takes nothing (a terminal with room for one byte,
    // where a line feed takes two), and would call it so again at once: after such a refusal the
    // next try waits for a pause, which a termination signal ends.
    if (wait) {
      pause_ms = std::clamp(pause_ms * 2, kFirstRefusalPauseMs, kLongestRefusalPauseMs);
      outcome = wait_with_signals(-1, 0, pause_ms);
      if (!outcome.ok()) return -1;
    }
    wait = true;
  }
}

// A non-blocking description of its own of `file`, the file behind `fd`; none where it cannot be
// opened anew, or where the open found another file (`fd` was pointed elsewhere meanwhile, or
// /proc is not this process's). O_NOCTTY: a terminal opened so never becomes the process's
// controlling terminal.
Descriptor own_description(int fd, const FileIdentity& file) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  Descriptor own(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (own.is_open() && (::fstat(own.fd(), &info) != 0 || identity(info) != file)) own.close();
  return own;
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
  if (mode.reopenable) own_ = own_description(fd, file_);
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
  return ::fstat(fd, &info) == 0 && identity(info) == file_;
}

IoOutcome WriteEnd::write_fully(std::string_view text) noexcept {
  return write_fully(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoOutcome write_fully(int fd, std::span<const std::uint8_t> bytes) noexcept { return WriteEnd(fd).write_fully(bytes); }

IoOutcome write_fully(int fd, std::string_view text) noexcept { return WriteEnd(fd).write_fully(text); }

}  // namespace ipu::platform
