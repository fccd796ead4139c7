#include "tarvex/package_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"

namespace tarvex {

namespace {

ipu::package::File open_package(const Path& path) {
  ipu::package::File file = ipu::package::File::open_read(path);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    const int error = errno;
    ipu::platform::throw_os_error(error);
  }
  // A directory opens like a file but cannot be read as one: say so in the OS's words.
  if (S_ISDIR(info.st_mode)) ipu::platform::throw_os_error(EISDIR);
  return file;
}

}  // namespace

ipu::package::Application read_package(const Path& path) {
  return ipu::package::Application::read(open_package(path));
}

ipu::package::PackageRead read_package(const Path& path, const ipu::package::ReadOptions& options) {
  return ipu::package::Application::read(open_package(path), options);
}

}  // namespace tarvex
