/*
 * Builds the compiler's error messages by putting a fixed phrase for the error's kind (graph,
 * memory or exchange) in front of the caller's detail. The plain detail is kept apart from that
 * message so that debug() can show it without the phrase. An exchange failure is also stored as
 * the cause, so exchange_error() can recover it and debug() can defer to its own debug form.
 */
#include "ipu-compiler/error.hpp"

#include <fmt/format.h>

namespace ipu::compiler {

namespace {

std::string_view prefix(CompileError::Kind kind) {
  switch (kind) {
    case CompileError::Kind::Graph:
      return "invalid graph: ";
    case CompileError::Kind::Memory:
      return "SRAM allocation failed: ";
    case CompileError::Kind::Exchange:
      return "exchange lowering failed: ";
  }
  return "";
}

std::string_view kind_name(CompileError::Kind kind) {
  switch (kind) {
    case CompileError::Kind::Graph:
      return "Graph";
    case CompileError::Kind::Memory:
      return "Memory";
    case CompileError::Kind::Exchange:
      return "Exchange";
  }
  return "";
}

// Escapes double quotes, backslashes, newlines, carriage returns and tabs, and copies every other
// character as it is; for example, a"b becomes "a\"b" with the outer quotes added.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The base Error gets the prefixed message, while detail_ keeps the caller's text unprefixed for
// debug().
CompileError::CompileError(Kind kind, std::string detail)
    : Error(prefixed(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string CompileError::prefixed(Kind kind, const std::string& detail) {
  return fmt::format("{}{}", prefix(kind), detail);
}

CompileError::CompileError(const ipu::exchange::ExchangeError& cause)
    : Error(prefixed(Kind::Exchange, cause.message()), cause), kind_(Kind::Exchange), detail_(cause.message()) {}

CompileError CompileError::exchange(const ipu::exchange::ExchangeError& cause) { return CompileError(cause); }

const ipu::exchange::ExchangeError* CompileError::exchange_error() const noexcept {
  // Yields null when the kind is not Exchange, and also when the stored cause is not an
  // ExchangeError, because dynamic_cast then fails.
  return kind_ == Kind::Exchange ? dynamic_cast<const ipu::exchange::ExchangeError*>(cause()) : nullptr;
}

CompileError CompileError::graph(std::string detail) { return CompileError(Kind::Graph, std::move(detail)); }

CompileError CompileError::memory(std::string detail) { return CompileError(Kind::Memory, std::move(detail)); }

std::string CompileError::debug() const {
  if (const auto* exchange = exchange_error()) return fmt::format("Exchange({})", exchange->debug());
  // For other kinds this prints the kind and the quoted detail, for example Memory("no room").
  return fmt::format("{}({})", kind_name(kind_), quoted(detail_));
}

}  // namespace ipu::compiler
