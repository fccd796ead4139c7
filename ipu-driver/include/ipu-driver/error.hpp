#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ipu-package/application.hpp"
#include "ipu-platform/error.hpp"

namespace ipu::driver {

enum class DriverErrorKind : std::uint8_t { Io, Invalid, Timeout, Package, Elf, Stopped };

// The one error of the device runtime.
class DriverError : public ipu::platform::Error {
 public:
  using Kind = DriverErrorKind;

  // "{operation}: {os error}", with the OS error as its cause.
  static DriverError io(std::string operation, int os_error_number);
  // "invalid device data: {text}"
  static DriverError invalid(std::string text);
  // "device timeout: {text}"
  static DriverError timeout(std::string text);
  // "package error: {package error}", with the package error as its cause.
  static DriverError package(const ipu::package::PackageError& error);
  // "ELF error: {reader's message}", with the reader's error as its cause.
  template <class ReaderError>
    requires std::is_base_of_v<ipu::platform::Error, std::decay_t<ReaderError>>
  static DriverError elf(ReaderError&& error) {
    std::string detail = error.message();
    return DriverError(Kind::Elf, detail, "ELF error: " + detail, 0, std::forward<ReaderError>(error));
  }

  // "stopped by {signal name}": a termination signal ended the run. No wait wraps it.
  static DriverError stopped(int signal);

  Kind kind() const noexcept { return kind_; }
  // The operation text (Io), the text (Invalid, Timeout), the signal's name (Stopped) or the
  // wrapped error's message.
  const std::string& detail() const noexcept { return detail_; }
  // The error number of an Io error, 0 otherwise.
  int os_error() const noexcept { return os_error_; }
  // The kind's name followed by its fields, for diagnostics.
  std::string debug() const;

 private:
  DriverError(Kind kind, std::string detail, std::string message, int os_error)
      : Error(std::move(message)), kind_(kind), detail_(std::move(detail)), os_error_(os_error) {}
  template <class Cause>
  DriverError(Kind kind, std::string detail, std::string message, int os_error, Cause&& cause)
      : Error(std::move(message), std::forward<Cause>(cause)),
        kind_(kind),
        detail_(std::move(detail)),
        os_error_(os_error) {}

  Kind kind_;
  std::string detail_;
  int os_error_;
};

// The Io error of `operation` with the thread's current errno; call it before anything else
// can change errno. errno is read before the text is copied, since an allocation may change it.
// Never the operand of a throw: the exception object is allocated before the operand runs.
DriverError io_error(std::string_view operation);

// Throws the Io error of `operation` with `error_number`, the errno saved right after the failed
// call (pass errno itself as the argument: it is read before anything is allocated).
[[noreturn]] void throw_io_error(std::string_view operation, int error_number);

}  // namespace ipu::driver
