/*
 * Defines the lifetime of the owning descriptor type: open_read and create open with O_CLOEXEC and
 * throw the OS error on failure, while move assignment and the destructor close whatever is held.
 * close hands the descriptor to ::close through release().
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"

namespace ipu::package {

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

File File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw ipu::platform::os_error(error);
  }
  return File(fd);
}

File File::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    throw ipu::platform::os_error(error);
  }
  return File(fd);
}

int File::close() noexcept {
  if (fd_ < 0) return 0;
  // The descriptor is gone after close whatever it returns; never retry.
  int result = ::close(release());
  // Returns 0 when nothing was held or the close succeeded, otherwise errno.
  return result == 0 ? 0 : errno;
}

}  // namespace ipu::package
