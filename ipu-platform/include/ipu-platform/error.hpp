#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ipu::platform {

// An error with a message and an optional cause. Subsystem error types derive from it; the
// cause keeps its dynamic type so callers can inspect what a wrapped error was.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  template <class Cause>
    requires std::is_base_of_v<Error, std::decay_t<Cause>>
  Error(std::string message, Cause&& cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const std::decay_t<Cause>>(std::forward<Cause>(cause))) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Wraps an error under a context text: the report shows the text, then the error as a cause.
template <class Cause>
Error context(std::string text, Cause&& cause) {
  return Error(std::move(text), std::forward<Cause>(cause));
}

// "No such file or directory (os error 2)": the C library's description, then the number.
std::string os_error_text(int error_number);

// An error whose message is the OS error text of `error_number`.
Error os_error(int error_number);

// Throws os_error(error_number). Pass the error number saved right after the failed call: the
// operand of a throw is evaluated only once the exception object is allocated, and allocating
// may change the thread's error number.
[[noreturn]] void throw_os_error(int error_number);

// The report the program writes to standard error: "Error: ...", then the causes.
std::string format_report(const Error& error);
std::string format_report(const std::exception& error);

}  // namespace ipu::platform
