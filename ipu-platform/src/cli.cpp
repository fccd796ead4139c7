/*
 * Parses command-line words against a tree of Command and Arg declarations and renders their help,
 * usage and error texts. parse() gives a Parser the top command; for each command reached it
 * builds a Scan, sorts every word into options, positionals or a subcommand, and recurses into a
 * subcommand with a Matches of its own that is attached to the parent's only when the child
 * matched. Once a command's words are taken, absent arguments are filled from the environment,
 * then from defaults. Help, version and usage errors end the parse as an Outcome carrying text,
 * stream and exit status. Renderer produces every text, so errors reported later through
 * format_usage_error look like the parser's own.
 */
#include "ipu-platform/cli.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/utf8.hpp"

namespace ipu::platform::cli {

namespace {

// Terminal style sequences; styled() puts one of them before the text and kReset after it, and
// only when colour is on.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHeader = "\x1b[1m\x1b[4m";
constexpr std::string_view kLiteral = "\x1b[1m";
constexpr std::string_view kError = "\x1b[1m\x1b[31m";
constexpr std::string_view kInvalid = "\x1b[33m";
constexpr std::string_view kTip = "\x1b[32m";

// Shown beside the implicit `help` entry that the Commands section lists for every command with
// subcommands.
constexpr std::string_view kHelpSubcommandAbout = "Show this help or the help of the given subcommand";

// With colour off the text is returned unchanged, so the styled and plain forms have the same
// width.
std::string styled(bool colour, std::string_view style, std::string_view text) {
  if (!colour) return std::string(text);
  return fmt::format("{}{}{}", style, text, kReset);
}

// Shown text of a command-line word: invalid UTF-8 is replaced and control bytes are escaped,
// never passed to the terminal.
std::string shown(std::string_view word) { return name_escaped(lossy_utf8(word)); }

// Angle brackets mark a required value and square brackets an optional one: ("FILE", true, true)
// gives "<FILE>..." and ("FILE", false, false) gives "[FILE]".
std::string positional_display(std::string_view value_name, bool required, bool multiple) {
  std::string out = required ? fmt::format("<{}>", value_name) : fmt::format("[{}]", value_name);
  if (multiple) out += "...";
  return out;
}

// path[0] is taken as the top command's own name and skipped, as in Matches::path_. The lookup
// stops at the first unknown name, so the chain is the longest known prefix: {"tool", "run", "x"},
// where run has no x, gives [top, run].
std::vector<const Command*> resolve(const Command& top, const std::vector<std::string>& path) {
  std::vector<const Command*> chain{&top};
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Command* next = chain.back()->find_subcommand(path[i]);
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

}  // namespace

// Help, usage and error texts. Kept apart from the parser so that errors found after parsing
// read the same as the parser's own.
struct Renderer {
  bool colour;

  // The long name is preferred and the short one is used only when there is no long name, so an
  // option must have at least one of them. Gives "--out <FILE>" or "-o <FILE>".
  static std::string option_display(const Arg& arg) {
    std::string name = arg.long_name_.empty() ? fmt::format("-{}", *arg.short_name_) : "--" + arg.long_name_;
    return fmt::format("{} <{}>", name, arg.value_name_);
  }

  // Used in error messages, so a positional is always shown as required; the "--" positional
  // always shows "..." because it takes every word after the separator.
  static std::string arg_display(const Arg& arg) {
    if (!arg.is_positional()) return option_display(arg);
    if (arg.last_) return fmt::format("<{}>...", arg.value_name_);
    return positional_display(arg.value_name_, true, arg.multiple_);
  }

  // Only the last command's arguments appear. Order: the chain's names, [OPTIONS] when any visible
  // option is optional, each visible required option with its value, the ordinary positionals, the
  // "--" positional (bracketed unless required), then the subcommand placeholder.
  std::string usage(const std::vector<const Command*>& chain) const {
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i > 0) out += ' ';
      out += styled(colour, kLiteral, chain[i]->name_);
    }
    const Command& cmd = *chain.back();
    bool optional_options = std::any_of(cmd.args_.begin(), cmd.args_.end(), [](const Arg& a) {
      return !a.is_positional() && !a.hidden_ && !a.required_;
    });
    if (optional_options) out += " [OPTIONS]";
    for (const Arg& a : cmd.args_) {
      if (a.is_positional() || a.hidden_ || !a.required_) continue;
      std::string name = a.long_name_.empty() ? fmt::format("-{}", *a.short_name_) : "--" + a.long_name_;
      out += fmt::format(" {} <{}>", styled(colour, kLiteral, name), a.value_name_);
    }
    for (const Arg& a : cmd.args_) {
      if (!a.is_positional() || a.hidden_ || a.last_) continue;
      out += ' ' + positional_display(a.value_name_, a.required_, a.multiple_);
    }
    for (const Arg& a : cmd.args_) {
      if (!a.is_positional() || a.hidden_ || !a.last_) continue;
      std::string inner = fmt::format("{} <{}>...", styled(colour, kLiteral, "--"), a.value_name_);
      out += a.required_ ? " " + inner : " [" + inner + "]";
    }
    if (!cmd.subcommands_.empty()) out += cmd.subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
    return out;
  }

  // left holds no style bytes, so its size is the width that is shown on screen.
  struct Row {
    std::string left;        // plain text, for the width
    std::string left_shown;  // possibly styled
    std::string right;
  };

  // An empty row list leaves the section out. Every right column starts two spaces past the widest
  // plain left column: with lefts of 10 and 6 characters, the 6-character row gets 6 spaces of
  // padding. A row with an empty right column gets no padding.
  void section(std::string& out, std::string_view title, const std::vector<Row>& rows) const {
    if (rows.empty()) return;
    out += '\n';
    out += styled(colour, kHeader, title);
    out += '\n';
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.left.size());
    for (const Row& r : rows) {
      out += "  ";
      out += r.left_shown;
      if (!r.right.empty()) {
        out.append(width - r.left.size() + 2, ' ');
        out += r.right;
      }
      out += '\n';
    }
  }

  // "-x, " is four characters, so four spaces stand in for an absent short name and keep every
  // long name in one column. The value name is never styled.
  Row option_row(std::optional<char> short_name, std::string_view long_name, std::string_view value_name,
                 std::string right) const {
    std::string left, left_shown;
    if (short_name) {
      std::string s = fmt::format("-{}, ", *short_name);
      left += s;
      left_shown += styled(colour, kLiteral, fmt::format("-{}", *short_name)) + ", ";
    } else {
      left += "    ";
      left_shown += "    ";
    }
    std::string l = "--" + std::string(long_name);
    left += l;
    left_shown += styled(colour, kLiteral, l);
    if (!value_name.empty()) {
      left += fmt::format(" <{}>", value_name);
      left_shown += fmt::format(" <{}>", value_name);
    }
    return {left, left_shown, std::move(right)};
  }

  // About text, usage, then Commands, Arguments and Options, each left out when it has no rows,
  // then the after-help text.
  std::string help(const std::vector<const Command*>& chain) const {
    const Command& cmd = *chain.back();
    std::string out;
    if (!cmd.about_.empty()) out += cmd.about_ + "\n\n";
    out += styled(colour, kHeader, "Usage:") + " " + usage(chain) + "\n";

    std::vector<Row> commands;
    for (const Command& sub : cmd.subcommands_)
      commands.push_back({sub.name_, styled(colour, kLiteral, sub.name_), sub.about_});
    if (!cmd.subcommands_.empty())
      commands.push_back({"help", styled(colour, kLiteral, "help"), std::string(kHelpSubcommandAbout)});
    section(out, "Commands:", commands);

    std::vector<Row> positionals;
    for (const Arg& a : cmd.args_) {
      if (!a.is_positional() || a.hidden_) continue;
      std::string left = a.last_ ? positional_display(a.value_name_, a.required_, true)
                                 : positional_display(a.value_name_, a.required_, a.multiple_);
      positionals.push_back({left, left, annotations(a)});
    }
    section(out, "Arguments:", positionals);

    std::vector<Row> options;
    for (const Arg& a : cmd.args_) {
      if (a.is_positional() || a.hidden_) continue;
      options.push_back(option_row(a.short_name_, a.long_name_, a.value_name_, annotations(a)));
    }
    // -h is accepted by every command, so it is listed even when the command declares no options;
    // -V is listed only at the top, and only when a version is set, matching what long_option and
    // short_option accept.
    options.push_back(option_row('h', "help", "", "Show this help"));
    if (chain.size() == 1 && !cmd.version_.empty()) options.push_back(option_row('V', "version", "", "Show the version"));
    section(out, "Options:", options);
    if (!cmd.after_help_.empty()) out += fmt::format("\n{}\n", cmd.after_help_);
    return out;
  }

  // Environment before default, joined by a space: "[env: X] [default: 4]"; empty when the
  // argument has neither.
  static std::string annotations(const Arg& a) {
    std::string out;
    if (a.env_) out += fmt::format("[env: {}]", *a.env_);
    if (a.default_) {
      if (!out.empty()) out += ' ';
      out += fmt::format("[default: {}]", *a.default_);
    }
    return out;
  }

  // Message, optional tip, the usage of the chain's last command, then a pointer to `--help`
  // spelled with the chain's names, as in "Run 'tool run --help' for more information."
  std::string error(const std::vector<const Command*>& chain, std::string_view message, std::string_view tip) const {
    // Built with format rather than `"text" + string`, which g++ 12 at -O3 takes for an
    // overlapping copy (-Wrestrict).
    std::string out = fmt::format("{} {}\n", styled(colour, kError, "error:"), message);
    if (!tip.empty()) out += fmt::format("\n  {} {}\n", styled(colour, kTip, "tip:"), tip);
    out += fmt::format("\n{} {}\n", styled(colour, kHeader, "Usage:"), usage(chain));
    std::string help_command;
    for (const Command* c : chain) help_command += c->name_ + " ";
    out += fmt::format("\nRun '{}' for more information.\n", styled(colour, kLiteral, help_command + "--help"));
    return out;
  }
};

// Both constructors start with raw_text(), so an argument without its own parser records the word
// as a std::string.
Arg Arg::positional(std::string id, std::string value_name) {
  Arg a;
  a.id_ = std::move(id);
  a.value_name_ = std::move(value_name);
  a.parser_ = raw_text();
  return a;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name) {
  Arg a;
  a.id_ = std::move(id);
  a.long_name_ = std::move(long_name);
  a.value_name_ = std::move(value_name);
  a.parser_ = raw_text();
  return a;
}

// Each setter returns the Arg, so that declarations can be chained.
Arg& Arg::short_name(char letter) {
  short_name_ = letter;
  return *this;
}
Arg& Arg::required(bool yes) {
  required_ = yes;
  return *this;
}
Arg& Arg::multiple(bool yes) {
  multiple_ = yes;
  return *this;
}
Arg& Arg::hidden(bool yes) {
  hidden_ = yes;
  return *this;
}
Arg& Arg::last(bool yes) {
  last_ = yes;
  return *this;
}
Arg& Arg::default_value(std::string text) {
  default_ = std::move(text);
  return *this;
}
Arg& Arg::env(std::string variable) {
  env_ = std::move(variable);
  return *this;
}
Arg& Arg::parser(ValueParser parse) {
  parser_ = std::move(parse);
  return *this;
}

// Never refuses a word; the std::any holds a std::string copy of it.
ValueParser raw_text() {
  return [](std::string_view text) -> Parsed<std::any> { return std::any(std::string(text)); };
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::after_help(std::string text) {
  after_help_ = std::move(text);
  return *this;
}
Command& Command::arg(Arg argument) {
  args_.push_back(std::move(argument));
  return *this;
}
Command& Command::subcommand(Command command) {
  subcommands_.push_back(std::move(command));
  return *this;
}
Command& Command::subcommand_required(bool yes) {
  subcommand_required_ = yes;
  return *this;
}
Command& Command::help_when_no_arguments(bool yes) {
  help_when_no_arguments_ = yes;
  return *this;
}

// First subcommand with exactly this name, or null.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const Command& c : subcommands_)
    if (c.name_ == name) return &c;
  return nullptr;
}

// Child Matches record the full chain of names in path_ (see begin_scan), so its last entry is the
// subcommand's own name; empty when no subcommand matched.
std::string_view Matches::subcommand_name() const {
  return subcommand_ ? std::string_view(subcommand_->path_.back()) : std::string_view();
}

// A value from the command line, the environment or a default counts. An empty entry left by a
// refused value does not.
bool Matches::contains(std::string_view id) const { return !values(id).empty(); }

// The source of the first recorded value, which is the only one unless the argument takes several.
std::optional<Source> Matches::source(std::string_view id) const {
  const auto& v = values(id);
  if (v.empty()) return std::nullopt;
  return v.front().source;
}

// The static empty vector lets an unknown id return a reference like a known one.
const std::vector<Matches::Value>& Matches::values(std::string_view id) const {
  static const std::vector<Value> none;
  auto it = values_.find(id);
  return it == values_.end() ? none : it->second;
}

struct Parser {
  const Command& top;
  const Options& options;
  Renderer renderer{options.colour};

  Outcome exit_with(Outcome::Kind kind, std::string text, bool to_stderr, int status) const {
    Outcome o;
    o.kind = kind;
    o.text = std::move(text);
    o.to_stderr = to_stderr;
    o.status = status;
    return o;
  }
  Outcome usage_error(const std::vector<const Command*>& chain, std::string_view message,
                      std::string_view tip = {}) const {
    // Usage errors go to standard error with status 2; help asked for goes to standard output with
    // status 0.
    return exit_with(Outcome::Kind::UsageError, renderer.error(chain, message, tip), true, 2);
  }
  Outcome help(const std::vector<const Command*>& chain) const {
    return exit_with(Outcome::Kind::Help, renderer.help(chain), false, 0);
  }

  // User words pass through shown(), which escapes control bytes and replaces invalid UTF-8; the
  // program's own names in quoted_literal are printed as they are.
  std::string quoted(std::string_view text) const {
    return fmt::format("'{}'", styled(options.colour, kInvalid, shown(text)));
  }
  std::string quoted_literal(std::string_view text) const {
    return fmt::format("'{}'", styled(options.colour, kLiteral, text));
  }

  // Parses `text` for `arg` and records it; an error outcome when the value is refused.
  std::optional<Outcome> add_value(const std::vector<const Command*>& chain, Matches& matches, const Arg& arg,
                                   std::string_view text, Source source) const {
    // The repeat check comes before parsing, so a second value of a single-valued argument is
    // refused even when it would also be invalid; a "--" positional collects any number.
    auto& values = matches.values_[arg.id_];
    if (!arg.multiple_ && !arg.last_ && !values.empty())
      return usage_error(chain, fmt::format("the argument {} cannot be given more than once",
                                            quoted_literal(Renderer::arg_display(arg))));
    Parsed<std::any> parsed = arg.parser_(text);
    if (!parsed)
      return usage_error(chain, fmt::format("invalid value {} for {}: {}", quoted(text),
                                            quoted_literal(Renderer::arg_display(arg)), parsed.message()));
    // The raw text and its source are kept beside the parsed value.
    values.push_back({std::move(parsed).value(), std::string(text), source});
    return std::nullopt;
  }

  // Help words are skipped, so "tool help run --help" shows the help of run. An unknown name is
  // reported against the top command only.
  Outcome help_subcommand(const std::vector<std::string>& args, std::size_t pos) const {
    std::vector<const Command*> chain{&top};
    for (std::size_t i = pos; i < args.size(); ++i) {
      // `help help` and `help --help` speak about the command that has the `help` subcommand.
      if (args[i] == "help" || args[i] == "-h" || args[i] == "--help") continue;
      const Command* next = chain.back()->find_subcommand(args[i]);
      if (next == nullptr)
        return usage_error({&top}, fmt::format("unknown subcommand {}", quoted(args[i])));
      chain.push_back(next);
    }
    return help(chain);
  }

  // One command's parse in progress: where its words go and what it has matched so far.
  struct Scan {
    std::vector<const Command*> chain;
    Matches& matches;
    std::vector<const Arg*> positionals;  // in order, all but the one after "--"
    const Arg* last = nullptr;            // the positional that takes the words after "--"
    // Advances past each single-valued positional; a multiple one keeps it, so that positional
    // takes every later positional word.
    std::size_t next_positional = 0;
    bool after_separator = false;

    const Command& command() const { return *chain.back(); }
    bool is_top() const { return chain.size() == 1; }
    bool takes_positionals() const { return last != nullptr || !positionals.empty(); }
  };

  // Order matters: help when no words remain (to standard error, status 2), the words, then absent
  // arguments, then the required-subcommand check. A subcommand's parse finishes inside
  // scan_words, so the parent's absent arguments are filled after the child's.
  Outcome parse_command(std::vector<const Command*> chain, const std::vector<std::string>& args,
                        std::size_t pos, Matches& matches) const {
    Scan scan = begin_scan(std::move(chain), matches);
    if (scan.command().help_when_no_arguments_ && pos == args.size())
      return exit_with(Outcome::Kind::Help, renderer.help(scan.chain), true, 2);
    if (auto stop = scan_words(scan, args, pos)) return std::move(*stop);
    if (auto stop = fill_absent(scan)) return std::move(*stop);
    const Command& cmd = scan.command();
    if (cmd.subcommand_required_ && !cmd.subcommands_.empty() && !matches.subcommand_)
      return usage_error(scan.chain, "a subcommand is required but one was not provided");
    return Outcome{};
  }

  // Records every name of the chain in matches.path_. Should several positionals be marked last,
  // the later one takes the "--" words.
  Scan begin_scan(std::vector<const Command*> chain, Matches& matches) const {
    for (const Command* c : chain) matches.path_.push_back(c->name_);
    Scan scan{std::move(chain), matches, {}};
    for (const Arg& a : scan.command().args_) {
      if (!a.is_positional()) continue;
      if (a.last_)
        scan.last = &a;
      else
        scan.positionals.push_back(&a);
    }
    return scan;
  }

  // Takes the words from `pos` on, up to the end or to a subcommand, which parses the rest.
  std::optional<Outcome> scan_words(Scan& scan, const std::vector<std::string>& args, std::size_t pos) const {
    for (std::size_t i = pos; i < args.size(); ++i) {
      const std::string_view word = args[i];
      std::optional<Outcome> stop;
      if (!scan.after_separator && word == "--") {
        scan.after_separator = true;
      } else if (!scan.after_separator && word.starts_with("--")) {
        stop = long_option(scan, args, i);
      } else if (!scan.after_separator && word.size() >= 2 && word.front() == '-') {
        stop = short_option(scan, args, i);
      } else if (!scan.command().subcommands_.empty() && !scan.after_separator) {
        return subcommand(scan, args, i);
      } else {
        stop = positional(scan, word);
      }
      if (stop) return stop;
    }
    return std::nullopt;
  }

  // The tip appears only when the command accepts positionals: "-5" for a command with a
  // positional reads as an unknown option, and "--" before it passes it as a value.
  Outcome unknown_option(const Scan& scan, std::string_view word) const {
    std::string tip;
    if (scan.takes_positionals())
      tip = fmt::format("to pass {} as a value, put {} before it", quoted(word), quoted_literal("--"));
    return usage_error(scan.chain, fmt::format("unknown option {}", quoted(word)), tip);
  }

  Outcome needs_value(const Scan& scan, const Arg& arg) const {
    return usage_error(scan.chain,
                       fmt::format("the option {} needs a value", quoted_literal(Renderer::arg_display(arg))));
  }

  Outcome version(const Command& cmd) const {
    return exit_with(Outcome::Kind::Version, fmt::format("{} {}\n", cmd.name_, cmd.version_), false, 0);
  }

  // "--name value" or "--name=value"; args[i] is the option, and `i` moves onto a separate value.
  std::optional<Outcome> long_option(Scan& scan, const std::vector<std::string>& args, std::size_t& i) const {
    const std::string_view word = args[i];
    const std::string_view body = word.substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
    const Command& cmd = scan.command();
    if (name == "help" || (scan.is_top() && !cmd.version_.empty() && name == "version")) {
      if (inline_value)
        return usage_error(scan.chain,
                           fmt::format("the option {} takes no value", quoted_literal(fmt::format("--{}", name))));
      if (name == "help") return help(scan.chain);
      return version(cmd);
    }
    const Arg* arg = find_long(cmd, name);
    if (arg == nullptr) return unknown_option(scan, eq == std::string_view::npos ? word : word.substr(0, eq + 2));
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return needs_value(scan, *arg);
    }
    return add_value(scan.chain, scan.matches, *arg, value, Source::CommandLine);
  }

  // "-x value", "-xvalue" or "-x=value"; args[i] is the option, and `i` moves onto a separate value.
  std::optional<Outcome> short_option(Scan& scan, const std::vector<std::string>& args, std::size_t& i) const {
    const std::string_view word = args[i];
    const char letter = word[1];
    const Command& cmd = scan.command();
    if (letter == 'h') {
      if (word.size() > 2) return unknown_option(scan, word);
      return help(scan.chain);
    }
    if (letter == 'V' && scan.is_top() && !cmd.version_.empty()) {
      if (word.size() > 2) return unknown_option(scan, word);
      return version(cmd);
    }
    const Arg* arg = find_short(cmd, letter);
    if (arg == nullptr) return unknown_option(scan, word);
    std::string_view value = word.substr(2);
    if (value.starts_with('=')) value.remove_prefix(1);
    if (word.size() == 2) {
      if (i + 1 >= args.size()) return needs_value(scan, *arg);
      value = args[++i];
    }
    return add_value(scan.chain, scan.matches, *arg, value, Source::CommandLine);
  }

  // args[i] names a subcommand (or is `help`), which parses the words after it.
  std::optional<Outcome> subcommand(Scan& scan, const std::vector<std::string>& args, std::size_t i) const {
    const std::string_view word = args[i];
    if (word == "help") return help_subcommand(args, i + 1);
    const Command* sub = scan.command().find_subcommand(word);
    if (sub == nullptr) return usage_error(scan.chain, fmt::format("unknown subcommand {}", quoted(word)));
    auto inner = std::make_shared<Matches>();
    std::vector<const Command*> chain = scan.chain;
    chain.push_back(sub);
    Outcome o = parse_command(std::move(chain), args, i + 1, *inner);
    if (o.kind != Outcome::Kind::Matched) return o;
    scan.matches.subcommand_ = std::move(inner);
    return std::nullopt;
  }

  // A positional word: the "--" positional after the separator, else the next positional.
  std::optional<Outcome> positional(Scan& scan, std::string_view word) const {
    const Arg* target = nullptr;
    if (scan.after_separator && scan.last != nullptr) {
      target = scan.last;
    } else if (scan.next_positional < scan.positionals.size()) {
      target = scan.positionals[scan.next_positional];
      if (!target->multiple_) ++scan.next_positional;
    } else {
      // The tip names the "--" positional when the word could have gone there behind a separator.
      std::string tip;
      if (scan.last != nullptr && !scan.after_separator)
        tip = fmt::format("to pass {} as {}, put {} before it", quoted(word), scan.last->value_name_,
                          quoted_literal("--"));
      return usage_error(scan.chain, fmt::format("unexpected argument {}", quoted(word)), tip);
    }
    return add_value(scan.chain, scan.matches, *target, word, Source::CommandLine);
  }

  // Absent arguments: the environment first, then the default; then every required one that
  // is still absent is named in one error.
  std::optional<Outcome> fill_absent(Scan& scan) const {
    std::vector<std::string> missing;
    for (const Arg& a : scan.command().args_) {
      if (scan.matches.contains(a.id_)) continue;
      std::optional<std::string> from_env;
      // The environment is read only through options.environment; without it, only defaults fill.
      if (a.env_ && options.environment) from_env = options.environment(*a.env_);
      if (from_env) {
        if (auto error = add_value(scan.chain, scan.matches, a, *from_env, Source::Environment)) return error;
      } else if (a.default_) {
        if (auto error = add_value(scan.chain, scan.matches, a, *a.default_, Source::Default)) return error;
      } else if (a.required_) {
        missing.push_back(quoted_literal(Renderer::arg_display(a)));
      }
    }
    if (missing.empty()) return std::nullopt;
    return usage_error(scan.chain, fmt::format("missing required argument{} {}", missing.size() > 1 ? "s" : "",
                                               fmt::join(missing, ", ")));
  }

  // Positionals are skipped; the first option with the name wins.
  static const Arg* find_long(const Command& cmd, std::string_view name) {
    for (const Arg& a : cmd.args_)
      if (!a.is_positional() && a.long_name_ == name) return &a;
    return nullptr;
  }

  static const Arg* find_short(const Command& cmd, char letter) {
    for (const Arg& a : cmd.args_)
      if (a.short_name_ == letter) return &a;
    return nullptr;
  }
};

// The Matches is moved into the outcome only on a match; help, version and error outcomes carry
// only their text.
Outcome parse(const Command& top, const std::vector<std::string>& args, const Options& options) {
  Parser parser{top, options};
  Matches matches;
  Outcome outcome = parser.parse_command({&top}, args, 0, matches);
  if (outcome.kind == Outcome::Kind::Matched) outcome.matches = std::move(matches);
  return outcome;
}

// Takes a path in the form of Matches::path_, with the top name first, so an error found after
// parsing shows the same usage and help pointer as the parser's.
std::string format_usage_error(const Command& top, const std::vector<std::string>& path, std::string_view message,
                               bool colour) {
  return Renderer{colour}.error(resolve(top, path), message, {});
}

// An unknown name in the path ends the walk, so the help of its deepest known command is shown.
std::string render_help(const Command& top, const std::vector<std::string>& path, bool colour) {
  return Renderer{colour}.help(resolve(top, path));
}

}  // namespace ipu::platform::cli
