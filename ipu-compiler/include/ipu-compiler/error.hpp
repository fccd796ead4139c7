#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ipu-exchange/error.hpp"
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
  static CompileError exchange(const ipu::exchange::ExchangeError& cause);
  // An exchange planner error passed on by a compiler operation becomes the exchange kind.
  CompileError(const ipu::exchange::ExchangeError& cause);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The exchange error of the exchange kind, else nullptr.
  const ipu::exchange::ExchangeError* exchange_error() const noexcept;
  // The kind's name, then the detail's debugging form in parentheses: Graph("...") or
  // Exchange(Count(4149)).
  std::string debug() const;

 private:
  CompileError(Kind kind, std::string detail);
  static std::string prefixed(Kind kind, const std::string& detail);

  Kind kind_;
  std::string detail_;
};

// Runs `step`, turning an ExchangeError it throws into CompileError's exchange kind.
template <class Step>
decltype(auto) passing_exchange_errors(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const ipu::exchange::ExchangeError& error) {
    throw CompileError(error);
  }
}

}  // namespace ipu::compiler
