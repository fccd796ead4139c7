#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "ipu-platform/error.hpp"

namespace ipu::compiler {

// The graph compiler's one error type. The message is the kind's prefix followed by the
// detail; only the exchange kind carries a cause (the exchange planner's error).
class CompileError : public ipu::platform::Error {
 public:
  enum class Kind : std::uint8_t { Graph, Memory, Exchange };

  // "invalid graph: {}": graph, option, transfer and encoder errors.
  static CompileError graph(std::string detail);
  // "SRAM allocation failed: {}": tile memory planning errors.
  static CompileError memory(std::string detail);
  // "exchange lowering failed: {}": wraps an exchange planner error, kept as the cause.
  template <class Cause>
    requires std::is_base_of_v<ipu::platform::Error, std::decay_t<Cause>>
  static CompileError exchange(Cause&& cause) {
    std::string detail = cause.message();
    return CompileError(Kind::Exchange, std::move(detail), std::forward<Cause>(cause));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The kind's name, then the detail's debugging form in parentheses: Graph("...").
  std::string debug_string() const;

 private:
  CompileError(Kind kind, std::string detail);
  template <class Cause>
  CompileError(Kind kind, std::string detail, Cause&& cause)
      : Error(prefixed(kind, detail), std::forward<Cause>(cause)), kind_(kind), detail_(std::move(detail)) {}
  static std::string prefixed(Kind kind, const std::string& detail);

  Kind kind_;
  std::string detail_;
};

}  // namespace ipu::compiler
