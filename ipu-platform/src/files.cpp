#include "ipu-platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ipu-platform/error.hpp"
#include "ipu-platform/io_wait.hpp"
#include "ipu-platform/termination.hpp"
#include "ipu-platform/utf8.hpp"

namespace ipu::platform {

namespace {

Descriptor open_checked(const std::filesystem::path& path, int flags, mode_t mode, OpenWait wait) {
  const int fd = ::open(path.c_str(), wait == OpenWait::kNoWait ? flags | O_NONBLOCK : flags, mode);
  if (fd < 0) {
    const int error = errno;
    throw_os_error(error);
  }
  // Without waiting the file stays so: its reads and writes wait in poll, where a termination
  // signal ends them.
  return Descriptor(fd);
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Descriptor Descriptor::open_read(const std::filesystem::path& path, OpenWait wait) {
  return open_checked(path, O_RDONLY | O_CLOEXEC, 0, wait);
}

Descriptor Descriptor::create(const std::filesystem::path& path, OpenWait wait) {
  return open_checked(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, wait);
}

int Descriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // The descriptor is gone after close whatever it returns; never retry.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

namespace {

// The size the file reports; 0 for one that reports none (a pipe, a device, most of /proc).
std::size_t reported_size(const Descriptor& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    const int error = errno;
    throw_os_error(error);
  }
  return info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// read_to_end for a file whose reported size is known; `out` is already empty. Room is made and
// read a piece at a time, so that no single step zeroes or reads a large file whole.
void read_reported(const Descriptor& file, std::vector<std::uint8_t>& out, std::size_t limit, std::size_t reported,
                   StopLooks looks) {
  const IoWaitMode mode = IoWaitMode::of(file.fd());
  // The size is a hint only: the file may change while it is read, and pipes report none.
  std::size_t capacity = reported > 0 ? reported + 1 : 4096;
  capacity = std::min(capacity, limit);
  std::size_t unlooked = 0;  // bytes read since the last look
  for (;;) {
    const std::size_t have = out.size();
    if (have == limit) return;
    if (have == capacity) capacity = capacity > limit / 2 ? limit : capacity * 2;
    out.reserve(capacity);
    const std::size_t room = std::min(capacity - have, kBytesPerStopLook);
    out.resize(have + room);
    IoOutcome outcome;
    const std::ptrdiff_t n = read_some(file.fd(), mode, out.data() + have, room, outcome);
    out.resize(n < 0 ? have : have + static_cast<std::size_t>(n));
    if (n < 0) throw_io_outcome(outcome);
    if (n == 0) return;
    unlooked += static_cast<std::size_t>(n);
    if (looks == StopLooks::kBetweenPieces && unlooked >= kBytesPerStopLook) {
      unlooked = 0;
      throw_if_stopped();
    }
  }
}

// Writes `bytes` a piece at a time through one WriteEnd, which is gone when this returns.
void write_pieces(const Descriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                  StopLooks looks) {
  WriteEnd end(file.fd());
  for (std::size_t at = 0; at < bytes.size(); at += kBytesPerStopLook) {
    if (at != 0 && looks == StopLooks::kBetweenPieces) {
      if (const int signal = pending_termination_signal(); signal != 0)
        throw Error(fmt::format("stopped by {} while writing {}, which is left incomplete", signal_name(signal),
                                display_path(path)));
    }
    const IoOutcome outcome = end.write_fully(bytes.subspan(at, std::min(kBytesPerStopLook, bytes.size() - at)));
    if (!outcome.ok()) throw_io_outcome(outcome);
  }
}

}  // namespace

void read_to_end(const Descriptor& file, std::vector<std::uint8_t>& out, std::size_t limit, StopLooks looks) {
  const std::size_t reported = reported_size(file);
  out.clear();
  read_reported(file, out, limit, reported, looks);
}

void write_all(const Descriptor& file, std::span<const std::uint8_t> bytes) {
  if (const IoOutcome outcome = write_fully(file.fd(), bytes); !outcome.ok()) throw_io_outcome(outcome);
}

void read_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::size_t limit,
                    OpenWait wait, StopLooks looks) {
  read_to_end(Descriptor::open_read(path, wait), out, limit, looks);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t limit, OpenWait wait,
                                    StopLooks looks) {
  std::vector<std::uint8_t> bytes;
  read_file_into(path, bytes, limit, wait, looks);
  return bytes;
}

void read_bounded_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::size_t bound) {
  const std::size_t limit = bound == kWholeFile ? bound : bound + 1;
  out.clear();
  const Descriptor file = Descriptor::open_read(path);
  const std::size_t reported = reported_size(file);
  // A file that reports its size is read at that size. For one whose size says nothing, room
  // up to the limit is reserved but not touched, so that it grows in place: an endless one
  // costs the bound, not the bound and the copy it grew from.
  if (reported == 0 && limit != kWholeFile) out.reserve(limit);
  read_reported(file, out, limit, reported, StopLooks::kNone);
  if (out.size() > bound) {
    out = {};
    throw Error(fmt::format("{} is larger than {} bytes", display_path(path), bound));
  }
}

std::vector<std::uint8_t> read_bounded_file(const std::filesystem::path& path, std::size_t bound) {
  std::vector<std::uint8_t> bytes;
  read_bounded_file_into(path, bytes, bound);
  // What is kept holds no more room than its bytes need.
  if (bytes.capacity() / 2 > bytes.size()) bytes.shrink_to_fit();
  return bytes;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, OpenWait wait,
                StopLooks looks) {
  Descriptor file = Descriptor::create(path, wait);
  write_pieces(file, path, bytes, looks);
  // A failed close may be the first sign that the data did not reach the file.
  if (const int error = file.close(); error != 0) throw_os_error(error);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace ipu::platform
