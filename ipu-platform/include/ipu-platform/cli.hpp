#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A command-line parser: subcommands, positionals, short and long options, defaults given as
// text, an environment fallback, repeatable and hidden options, values typed by the program's
// own parsers, help and version output. Parsing returns what to do; the caller prints and exits.
namespace ipu::platform::cli {

// Why a value parser refused a text.
struct Rejection {
  std::string message;
};

inline Rejection reject(std::string message) { return Rejection{std::move(message)}; }

// The outcome of a value parser: the value, or the message saying why the text was refused.
template <class T>
class Parsed {
 public:
  Parsed(T value) : value_(std::move(value)) {}
  Parsed(Rejection rejection) : message_(std::move(rejection.message)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const std::string& message() const { return message_; }

 private:
  std::optional<T> value_;
  std::string message_;
};

// A value parser with its value type erased; values come back out through Matches::get.
using ValueParser = std::function<Parsed<std::any>(std::string_view text)>;

template <class T>
ValueParser value_parser(std::function<Parsed<T>(std::string_view)> parse) {
  return [parse = std::move(parse)](std::string_view text) -> Parsed<std::any> {
    Parsed<T> parsed = parse(text);
    if (!parsed) return reject(parsed.message());
    return std::any(std::move(parsed).value());
  };
}
template <class T>
ValueParser value_parser(Parsed<T> (*parse)(std::string_view)) {
  return value_parser(std::function<Parsed<T>(std::string_view)>(parse));
}

// The text as given, refusing nothing.
ValueParser raw_text();

// One argument of a command: a positional (no long or short name) or an option taking a value.
class Arg {
 public:
  // `id` names the argument in Matches; positionals are numbered in the order they are added.
  static Arg positional(std::string id, std::string value_name);
  static Arg option(std::string id, std::string long_name, std::string value_name);

  Arg& short_name(char letter);
  Arg& required(bool yes = true);
  // Repeatable option, or a positional taking all remaining positional values.
  Arg& multiple(bool yes = true);
  Arg& hidden(bool yes = true);
  // A positional that takes only the values after "--".
  Arg& last(bool yes = true);
  Arg& default_value(std::string text);
  Arg& env(std::string variable);
  Arg& parser(ValueParser parse);

  const std::string& id() const { return id_; }
  bool is_positional() const { return long_name_.empty() && !short_name_; }

 private:
  friend struct Parser;
  friend struct Renderer;
  Arg() = default;

  std::string id_;
  std::string long_name_;
  std::optional<char> short_name_;
  std::string value_name_;
  bool required_ = false;
  bool multiple_ = false;
  bool hidden_ = false;
  bool last_ = false;
  std::optional<std::string> default_;
  std::optional<std::string> env_;
  ValueParser parser_;
};

// A command or subcommand. The top-level command carries the version; every command gets
// -h/--help, the top level also -V/--version and, when it has subcommands, the `help` subcommand.
class Command {
 public:
  explicit Command(std::string name);

  Command& version(std::string text);
  Command& about(std::string text);
  // Text shown at the end of the command's help, after a blank line.
  Command& after_help(std::string text);
  Command& arg(Arg argument);
  Command& subcommand(Command command);
  Command& subcommand_required(bool yes = true);
  // Called without any argument, the command shows its help (on standard error, status 2).
  Command& help_when_no_arguments(bool yes = true);

  const std::string& name() const { return name_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  const Command* find_subcommand(std::string_view name) const;

 private:
  friend struct Parser;
  friend struct Renderer;

  std::string name_;
  std::string version_;
  std::string about_;
  std::string after_help_;
  std::vector<Arg> args_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool help_when_no_arguments_ = false;
};

// Where a matched value came from.
enum class Source { CommandLine, Environment, Default };

// A usage error found after parsing, such as by the program's extraction of its own types.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the parser matched for one command, with the matched subcommand, if any, nested.
class Matches {
 public:
  struct Value {
    std::any value;
    std::string text;
    Source source;
  };

  // The names of the commands from the top level down to this one.
  const std::vector<std::string>& path() const { return path_; }
  const Matches* subcommand() const { return subcommand_.get(); }
  std::string_view subcommand_name() const;

  bool contains(std::string_view id) const;
  std::optional<Source> source(std::string_view id) const;
  const std::vector<Value>& values(std::string_view id) const;

  // The single value; throws UsageError "the following required argument was not provided: ID".
  template <class T>
  T get(std::string_view id) const {
    const auto& v = values(id);
    if (v.empty()) throw UsageError("the following required argument was not provided: " + std::string(id));
    return std::any_cast<const T&>(v.front().value);
  }
  template <class T>
  std::optional<T> get_optional(std::string_view id) const {
    const auto& v = values(id);
    if (v.empty()) return std::nullopt;
    return std::any_cast<const T&>(v.front().value);
  }
  // All values in command-line order.
  template <class T>
  std::vector<T> get_many(std::string_view id) const {
    std::vector<T> out;
    for (const Value& v : values(id)) out.push_back(std::any_cast<const T&>(v.value));
    return out;
  }

 private:
  friend struct Parser;
  std::vector<std::string> path_;
  std::map<std::string, std::vector<Value>, std::less<>> values_;
  std::shared_ptr<const Matches> subcommand_;
};

struct Options {
  bool colour = false;
  // Looks an environment variable up; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> environment;
};

// What the caller does next: run the matched command, or print `text` and exit with `status`.
struct Outcome {
  enum class Kind { Matched, Help, Version, UsageError };
  Kind kind = Kind::Matched;
  Matches matches;
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

// `args` excludes the program name.
Outcome parse(const Command& top, const std::vector<std::string>& args, const Options& options);

// The usage error text for a message found after parsing, under the command at `path`.
std::string format_usage_error(const Command& top, const std::vector<std::string>& path, std::string_view message,
                               bool colour);

std::string render_help(const Command& top, const std::vector<std::string>& path, bool colour);

}  // namespace ipu::platform::cli
