#pragma once

#include <cstdint>
#include <string>

#include "ipu-platform/elf.hpp"
#include "ipu-platform/error.hpp"

namespace ipu::elf {

// The error of the kernel tools and the tile linker.
class ElfError : public platform::Error {
 public:
  enum class Kind : std::uint8_t { Io, Object, Json, Tool, Link };

  // "I/O error: " and the operating system's text; the OS error is the cause.
  static ElfError io(int error_number);
  // The same from an error whose message is the OS error text alone.
  static ElfError io(const platform::Error& os_error);
  // "object error: " and the reader's message; the reader's error is the cause.
  static ElfError object(const platform::elf::ParseError& error);
  // "JSON error: " and the JSON writer's message.
  static ElfError json(const platform::Error& error);
  // "tool failed: " and the text.
  static ElfError tool(std::string text);
  // "link error: " and the text.
  static ElfError link(std::string text);

  Kind kind() const { return kind_; }
  // The carried text (for Io, Object and Json the inner error's message).
  const std::string& detail() const { return detail_; }
  // The kind's name and the carried value, as in Tool("ipu-cc exited with exit status: 1").
  std::string debug() const;

 private:
  ElfError(Kind kind, std::string detail, std::string message);
  template <class Cause>
  ElfError(Kind kind, std::string detail, std::string message, Cause&& cause);

  Kind kind_;
  std::string detail_{};
};

}  // namespace ipu::elf
