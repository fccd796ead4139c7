/*
 * Builds each kind of DriverError from a short detail text and a full message: io keeps the
 * operation, the errno value and the matching OS error, and package keeps the PackageError itself
 * as the cause. debug renders each kind with its detail quoted. io_error and throw_io_error are
 * shortcuts for the io kind that differ only in where the error number comes from.
 */
#include "ipu-driver/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "ipu-platform/termination.hpp"

namespace ipu::driver {

DriverError DriverError::io(std::string operation, int os_error_number) {
  // For example, operation "map configuration BAR" gives "map configuration BAR: " followed by the
  // system's text for the error.
  std::string message = fmt::format("{}: {}", operation, ipu::platform::os_error_text(os_error_number));
  return DriverError(Kind::Io, std::move(operation), std::move(message), os_error_number,
                     ipu::platform::os_error(os_error_number));
}

DriverError DriverError::invalid(std::string text) {
  std::string message = "invalid device data: " + text;
  return DriverError(Kind::Invalid, std::move(text), std::move(message), 0);
}

DriverError DriverError::timeout(std::string text) {
  std::string message = "device timeout: " + text;
  return DriverError(Kind::Timeout, std::move(text), std::move(message), 0);
}

DriverError DriverError::package(const ipu::package::PackageError& error) {
  // The PackageError is stored as the cause, which the Package case of debug casts back.
  return DriverError(Kind::Package, error.message(), "package error: " + error.message(), 0, error);
}

DriverError DriverError::stopped(int signal) {
  // The detail is the signal's name; the message comes from the platform's stop text.
  return DriverError(Kind::Stopped, ipu::platform::signal_name(signal), ipu::platform::stopped_by(signal).message(), 0);
}

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      // The doubled braces print literal braces; {:?} prints the text quoted and escaped.
      return fmt::format("Io {{ operation: {:?}, source: {:?} }}", detail_,
                         ipu::platform::os_error_text(os_error_));
    case Kind::Invalid:
      return fmt::format("Invalid({:?})", detail_);
    case Kind::Timeout:
      return fmt::format("Timeout({:?})", detail_);
    case Kind::Package:
      return fmt::format("Package({})", static_cast<const ipu::package::PackageError*>(cause())->debug());
    case Kind::Elf:
      return fmt::format("Elf({:?})", detail_);
    case Kind::Stopped:
      return fmt::format("Stopped({:?})", detail_);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

DriverError io_error(std::string_view operation) {
  // errno is read first, so this must be called right after the failing call.
  const int error_number = errno;
  return DriverError::io(std::string(operation), error_number);
}

void throw_io_error(std::string_view operation, int error_number) {
  throw DriverError::io(std::string(operation), error_number);
}

}  // namespace ipu::driver
