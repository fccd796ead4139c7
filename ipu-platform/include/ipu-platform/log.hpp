#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipu-platform/io_wait.hpp"

namespace ipu::platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One field value. Text is shown quoted in text records; Display is shown as is (a value
// "recorded for display"); numbers and truth values stay numbers and booleans in JSON.
struct Value {
  enum class Kind : std::uint8_t { Text, Display, Signed, Unsigned, Float, Bool };
  Kind kind = Kind::Text;
  std::string_view text;  // Text and Display; must outlive the event
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  bool bool_value = false;

  Value(const char* t) : kind(Kind::Text), text(t) {}
  Value(std::string_view t) : kind(Kind::Text), text(t) {}
  Value(const std::string& t) : kind(Kind::Text), text(t) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Value(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      kind = Kind::Bool;
      bool_value = v;
    } else if constexpr (std::is_floating_point_v<T>) {
      kind = Kind::Float;
      float_value = static_cast<double>(v);
    } else if constexpr (std::is_signed_v<T>) {
      kind = Kind::Signed;
      signed_value = v;
    } else {
      kind = Kind::Unsigned;
      unsigned_value = v;
    }
  }
  template <class E>
    requires std::is_enum_v<E>
  Value(E v) : Value(static_cast<std::underlying_type_t<E>>(v)) {}
};

// A value shown as is: the caller formats it (hexadecimal words, lists, debug forms).
inline Value display(std::string_view formatted) {
  Value v(formatted);
  v.kind = Value::Kind::Display;
  return v;
}

struct Field {
  std::string_view name;
  Value value;
};

// Filter directives: comma-separated LEVEL, TARGET or TARGET=LEVEL; levels are trace, debug,
// info, warn, error and off. A target directive matches targets it is a prefix of; the
// longest matching target decides, then a bare level.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  // The filter of the environment value: "info" when absent, not UTF-8 or unparsable.
  static Filter from_environment(const char* value);
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // records at or above this level pass; 5 = off
  };
  std::vector<Directive> directives_;
};

using Writer = std::function<void(std::string_view record)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Config {
  bool json = false;
  bool colour = true;
  Filter filter = Filter::info();
  Writer writer;  // standard output when empty
  Clock clock;    // the system clock when empty
};

// Installs the process-wide subscriber (tests may install again to capture records). It holds
// its writer of standard output (a WriteEnd) from now on.
void install(Config config);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Writes `text` to standard output through the subscriber's writer of it, which the program's
// result lines share with the records, in program order.
IoOutcome write_standard_output(std::string_view text);

// The first failure of the standard output writer (none: nothing failed).
IoOutcome take_write_error();

// An entered span: records written while it lives carry it. Entered only when enabled.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&&) = delete;
  Span& operator=(Span&&) = delete;

 private:
  bool entered_ = false;
};

}  // namespace ipu::platform::log

// Field values are built only when the event passes the filter.
#define IPU_LOG(level, target, message, ...)                                    \
  do {                                                                          \
    if (::ipu::platform::log::enabled((level), (target)))                       \
      ::ipu::platform::log::emit((level), (target), (message), {__VA_ARGS__});  \
  } while (0)
#define IPU_TRACE(target, message, ...) \
  IPU_LOG(::ipu::platform::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_DEBUG(target, message, ...) \
  IPU_LOG(::ipu::platform::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_INFO(target, message, ...) \
  IPU_LOG(::ipu::platform::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_WARN(target, message, ...) \
  IPU_LOG(::ipu::platform::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_ERROR(target, message, ...) \
  IPU_LOG(::ipu::platform::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
