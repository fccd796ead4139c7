#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu-platform/error.hpp"
#include "ipu-platform/termination.hpp"

// Reads and writes that wait for another party (a pipe, a FIFO, a terminal, a socket) only where a
// termination signal can end the wait. A device run blocks every signal and never unblocks it, so
// a reader that stops or a writer that never writes would otherwise hold the process until SIGKILL.
namespace ipu::platform {

// What a wait for a file ended on.
struct IoOutcome {
  int os_error = 0;  // the errno of a failed call
  int signal = 0;    // the termination signal that ended a wait; it stays pending
  bool ok() const noexcept { return os_error == 0 && signal == 0; }
};

// The error of a failed outcome: the OS error text alone, or "stopped by SIGTERM while waiting for
// a file".
Error io_outcome_error(const IoOutcome& outcome);
[[noreturn]] void throw_io_outcome(const IoOutcome& outcome);

// How the reads and writes of one descriptor may wait, from fstat and the file status flags.
struct IoWaitMode {
  // Anything but a regular file or a directory may have to wait for another party.
  bool waits = false;
  // Opened without waiting: a call that would wait fails with EAGAIN instead.
  bool nonblocking = false;
  static IoWaitMode of(int fd) noexcept;
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or a termination signal is pending.
IoOutcome wait_ready(int fd, short events) noexcept;

// One read(2) of at most `size` bytes, waiting first where `mode` says it may have to. The byte
// count (0 at the end of the file), or -1 with `outcome` filled.
std::ptrdiff_t read_some(int fd, const IoWaitMode& mode, std::uint8_t* to, std::size_t size,
                         IoOutcome& outcome) noexcept;

// Writes all of `bytes`; a wait for a blocking descriptor is followed by at most one pipe buffer's
// worth, so the write itself never waits.
IoOutcome write_fully(int fd, std::span<const std::uint8_t> bytes) noexcept;
IoOutcome write_fully(int fd, std::string_view text) noexcept;

}  // namespace ipu::platform
