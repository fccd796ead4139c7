/*
 * Reads and writes whole files through POSIX descriptors, turning a failing call's errno into an
 * OS error. Descriptor owns one descriptor and closes it at scope exit. write_file closes it
 * explicitly instead, so that a failed close throws. read_file_into grows its buffer from the size
 * that fstat reports, up to a limit.
 */
#include "tarvex/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ipu-platform/error.hpp"
#include "ipu-platform/utf8.hpp"

namespace tarvex {

namespace {

using ipu::platform::os_error;

class Descriptor {
 public:
  // Call it right after the call that made `fd`, which left errno set when it failed.
  explicit Descriptor(int fd) : fd_(fd) {
    if (fd_ < 0) {
      const int error = errno;
      throw os_error(error);
    }
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failed close is seen.
  void close() {
    int fd = fd_;
    // The descriptor is marked closed before the call, so the destructor never closes it a second
    // time, even when close fails.
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      throw os_error(error);
    }
  }

 private:
  int fd_;
};

}  // namespace

void read_file_into(const Path& path, std::vector<std::uint8_t>& out, std::size_t limit) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    const int error = errno;
    throw os_error(error);
  }
  out.clear();
  // The size is a hint only: the file may change while it is read.
  std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
  capacity = std::min(capacity, limit);
  for (;;) {
    std::size_t have = out.size();
    // Reading stops at `limit` bytes; any rest of the file is left unread and no error is raised.
    if (have == limit) break;
    // Doubles, but once doubling would pass `limit` it jumps to `limit` exactly.
    if (have == capacity) capacity = capacity > limit / 2 ? limit : capacity * 2;
    out.resize(capacity);
    ssize_t n = ::read(file.get(), out.data() + have, capacity - have);
    if (n < 0) {
      const int error = errno;
      out.resize(have);
      if (error == EINTR) continue;
      throw os_error(error);
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
}

std::vector<std::uint8_t> read_file(const Path& path, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  read_file_into(path, bytes, limit);
  return bytes;
}

void write_file(const Path& path, std::span<const std::uint8_t> bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  while (!bytes.empty()) {
    ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n <= 0) {
      // A write that returns 0 is reported as EIO rather than tried again forever.
      const int error = n < 0 ? errno : EIO;
      if (error == EINTR) continue;
      throw os_error(error);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // The descriptor is closed explicitly before returning, so a close error fails the write.
  file.close();
}

void write_file(const Path& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string display_path(const Path& path) { return ipu::platform::lossy_utf8(path.native()); }

}  // namespace tarvex
