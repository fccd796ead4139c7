/*
 * Builds the ElfError values that the kernel tools and the tile linker throw. Each factory makes
 * the message by putting its kind's label before the carried text, and keeps the bare text as the
 * detail. The Io, Object and Json factories also hand the inner error to platform::Error as the
 * cause.
 */
#include "ipu-elf/error.hpp"

#include <fmt/format.h>

namespace ipu::elf {

ElfError::ElfError(Kind kind, std::string detail, std::string message)
    : platform::Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

template <class Cause>
ElfError::ElfError(Kind kind, std::string detail, std::string message, Cause&& cause)
    : platform::Error(std::move(message), std::forward<Cause>(cause)), kind_(kind), detail_(std::move(detail)) {}

// The number is first made into an OS error, so both Io factories give the same message, detail
// and cause.
ElfError ElfError::io(int error_number) { return io(platform::os_error(error_number)); }

ElfError ElfError::io(const platform::Error& os_error) {
  return ElfError(Kind::Io, os_error.message(), "I/O error: " + os_error.message(), os_error);
}

ElfError ElfError::object(const platform::elf::ParseError& error) {
  return ElfError(Kind::Object, error.message(), "object error: " + error.message(), error);
}

ElfError ElfError::json(const platform::Error& error) {
  return ElfError(Kind::Json, error.message(), "JSON error: " + error.message(), error);
}

ElfError ElfError::tool(std::string text) {
  std::string message = "tool failed: " + text;
  return ElfError(Kind::Tool, std::move(text), std::move(message));
}

ElfError ElfError::link(std::string text) {
  std::string message = "link error: " + text;
  return ElfError(Kind::Link, std::move(text), std::move(message));
}

std::string ElfError::debug() const {
  // Indexed by the enum value, so this order must stay the same as the order of Kind's members.
  static constexpr const char* kNames[] = {"Io", "Object", "Json", "Tool", "Link"};
  return fmt::format("{}({:?})", kNames[static_cast<int>(kind_)], detail_);
}

}  // namespace ipu::elf
