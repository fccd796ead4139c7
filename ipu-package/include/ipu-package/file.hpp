#pragma once

#include <filesystem>

namespace ipu::package {

// An open file descriptor, closed when the object goes. `Application::read` and
// `Application::write` take one by value: the call owns it and closes it before returning.
class File {
 public:
  File() noexcept = default;
  // Takes ownership of `fd` (which may be -1 for "no file").
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading. Throws ipu::platform::Error with the OS text alone
  // ("No such file or directory (os error 2)").
  static File open_read(const std::filesystem::path& path);
  // Creates or truncates a file for writing (mode 0666 before the umask). Throws like open_read.
  static File create(const std::filesystem::path& path);

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns 0 or the errno of a failed close. Closing a closed File returns 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace ipu::package
