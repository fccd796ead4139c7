#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu-platform/error.hpp"
#include "ipu-platform/files.hpp"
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

// The file a descriptor refers to, from fstat: its device and inode, and for a device node the
// device it stands for.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t special = 0;
  bool operator==(const FileIdentity&) const = default;
};

// How the reads and writes of one descriptor may wait, from fstat and the file status flags.
struct IoWaitMode {
  // Anything but a regular file or a directory may have to wait for another party.
  bool waits = false;
  // Opened without waiting: a call that would wait fails with EAGAIN instead.
  bool nonblocking = false;
  // A socket cannot be opened anew through its name; it takes non-blocking sends instead.
  bool socket = false;
  // Opened for writing: only then may a write go through a description of its own.
  bool writable = false;
  // A new open of its name is the same file: a pipe, a FIFO or the slave side of a pseudo-terminal.
  // Not so a terminal's master, whose name is the multiplexer that makes a new terminal, nor a
  // serial line or another device, where a second open may change the line or the device.
  bool reopenable = false;
  // The file itself, so that a writer held for the descriptor sees when it was pointed elsewhere.
  FileIdentity file;
  static IoWaitMode of(int fd) noexcept;
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or a termination signal is pending.
IoOutcome wait_ready(int fd, short events) noexcept;

// One read(2) of at most `size` bytes. A file that may wait is waited for before each read, also
// when it is non-blocking: a FIFO whose writer has not come yet would read as empty, while poll
// waits for the writer and its data. The byte count (0 at the end of the file), or -1 with
// `outcome` filled.
std::ptrdiff_t read_some(int fd, const IoWaitMode& mode, std::uint8_t* to, std::size_t size,
                         IoOutcome& outcome) noexcept;

// The way to write one descriptor so that no write sleeps in the kernel, where a blocked
// termination signal could not end the sleep: a terminal reports room for a few hundred bytes
// as writable, and a larger blocking write then sleeps until its reader takes it. A file that
// may wait and is reopenable is written through a non-blocking open file description of its
// own, opened anew through /proc and checked to be the same file, since the description it
// shares with the shell and the terminal's other users must keep its flags; a socket takes
// non-blocking sends. Waits for room are in poll, with the termination signals. Regular files and
// descriptions that are already non-blocking are written as they are. Any other file is written
// through the description it was given (Way::kShared).
class WriteEnd {
 public:
  explicit WriteEnd(int fd) noexcept;

  // Writes all of `bytes`, or fails with the OS error or the pending termination signal.
  IoOutcome write_fully(std::span<const std::uint8_t> bytes) noexcept;
  IoOutcome write_fully(std::string_view text) noexcept;

  // Whether `fd` still refers to the file this end was made for: a holder of a WriteEnd writes
  // through a new one once its descriptor was pointed elsewhere.
  bool made_for(int fd) const noexcept;

 private:
  enum class Way : std::uint8_t {
    kWrite,  // write(2) that never sleeps
    kSend,   // send(2) with MSG_DONTWAIT, for a socket
    // A file that cannot be opened anew (a terminal's master, a serial line or another device,
    // no /proc, another user's pipe or terminal, a FIFO whose reader is gone, a new open that
    // found another file): poll first, then at most a pipe buffer's worth (4096 bytes), which a
    // pipe's readiness promises to take at once. A terminal may take less and then sleeps in the
    // write until its reader reads.
    kShared,
  };
  int fd_ = -1;
  FileIdentity file_;
  Way way_ = Way::kWrite;
  bool waits_ = false;
  Descriptor own_;  // the description of its own, when one was opened
};

// Writes all of `bytes` through a WriteEnd made for this one call.
IoOutcome write_fully(int fd, std::span<const std::uint8_t> bytes) noexcept;
IoOutcome write_fully(int fd, std::string_view text) noexcept;

}  // namespace ipu::platform
