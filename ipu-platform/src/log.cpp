/*
 * A process-wide logger that decides by level and target whether a record or span passes, and
 * formats each record as one text line or one JSON object. The text line can carry ANSI colour
 * escapes, and both forms carry a UTC timestamp in microseconds and the stack of entered spans.
 * Filter::parse turns comma-separated directives into prefix rules, and install stores them with
 * the rest of the Config in the single shared State. emit checks the filter, formats the record
 * and hands it to the configured writer or to standard output. Each Span pushes its pre-formatted
 * fields in its constructor and pops the top in its destructor, so spans must end in reverse order
 * of entry.
 */
#include "ipu-platform/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/utf8.hpp"

namespace ipu::platform::log {

namespace {

// One above the number parse_level gives "error" (4); Filter::enabled passes a level only when its
// int value reaches the directive's number.
constexpr int kOff = 5;

// A span's fields are formatted once, at entry, in all three forms, so each record only appends
// them.
struct EnteredSpan {
  std::string name;
  std::string text_fields;      // "a=1 b=\"x\"", already formatted
  std::string text_fields_colour;
  nlohmann::ordered_json json;  // fields sorted by key, then "name"
};

// The one shared instance; `spans` is used as a stack, innermost last.
struct State {
  Config config;
  std::vector<EnteredSpan> spans;
  // Holds only the first failed write to standard output, until take_write_error or install clears
  // it.
  IoOutcome write_error;
  // Made when the subscriber is installed and held while it lives, so that records, however many,
  // do not each open standard output anew. Without an installed subscriber each write makes its
  // own.
  std::optional<WriteEnd> standard_output;
};

State& state() {
  static State s;
  return s;
}

// ASCII case-insensitive: "Warn" gives 3, while "warning" or "" give nullopt.
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

// An empty target is rejected, so a directive such as "=info" fails the whole parse.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the first failure is kept, so later ones never hide its cause.
void write_stdout(std::string_view record) {
  const IoOutcome outcome = write_standard_output(record);
  if (!outcome.ok() && state().write_error.ok()) state().write_error = outcome;
}

std::string timestamp(std::chrono::system_clock::time_point now) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before the epoch are borrowed back: -1500000 us gives
  // -1 s and -500000, adjusted to -2 s and 500000, which formats as 1969-12-31T23:59:58.500000Z.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// A record keeps to one line and never steers the terminal; a tab is escaped too, so that the
// fields stay apart, and a quoted value escapes its quotes and backslashes. These are ASCII, so
// cutting the text at them never splits a character.
void append_record_text(std::string& out, std::string_view text, bool quoted) {
  std::size_t start = 0;
  // Text between escaped characters goes through append_control_escaped in runs; with quoting, a"b
  // becomes a\"b.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A tab is escaped in both modes; quotes and backslashes only in quoted values.
    const char* escape = c == '\t' ? "\\t" : !quoted ? nullptr : c == '"' ? "\\\"" : c == '\\' ? "\\\\" : nullptr;
    if (escape == nullptr) continue;
    append_control_escaped(out, text.substr(start, i - start));
    out += escape;
    start = i + 1;
  }
  append_control_escaped(out, text.substr(start));
}

// Text values are quoted with their quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_record_text(out, text, true);
  out += '"';
}

// Display values keep their form; only their control characters are escaped.
void append_display(std::string& out, std::string_view text) { append_record_text(out, text, false); }

// NaN and infinities are written as words; JSON reuses these words as strings because JSON numbers
// cannot hold them.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text: append_quoted(out, v.text); break;
    case Value::Kind::Display: append_display(out, v.text); break;
    case Value::Kind::Signed: out += fmt::format("{}", v.signed_value); break;
    case Value::Kind::Unsigned: out += fmt::format("{}", v.unsigned_value); break;
    case Value::Kind::Float: out += format_float(v.float_value); break;
    case Value::Kind::Bool: out += v.bool_value ? "true" : "false"; break;
  }
}

nlohmann::ordered_json json_value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
    // Both kinds become JSON strings, with invalid UTF-8 replaced by lossy_utf8.
    case Value::Kind::Display: return lossy_utf8(v.text);
    case Value::Kind::Signed: return v.signed_value;
    case Value::Kind::Unsigned: return v.unsigned_value;
    case Value::Kind::Float:
      if (!std::isfinite(v.float_value)) return format_float(v.float_value);
      return v.float_value;
    case Value::Kind::Bool: return v.bool_value;
  }
  return nullptr;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Fields are joined by single spaces with no leading space; in colour the name is italic and the
// '=' dim.
void append_fields(std::string& out, std::initializer_list<Field> fields, bool colour) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (colour) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    append_value(out, f.value);
  }
}

constexpr std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Padded to five characters so messages line up; trimmed_level strips the pad for JSON.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string_view trimmed_level(Level level) { return trim(level_text(level)); }

}  // namespace

// Directives are "target=level", a bare level (empty target, so it matches every target), or a
// bare target (level 0, all levels). Any bad directive rejects the whole string. "warn,
// ipu::io=debug" gives {"",3} and {"ipu::io",1}.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  // `<=` lets the piece after the last comma be read; input of only commas yields no directives,
  // and such a filter passes nothing.
  while (start <= directives.size()) {
    std::size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    std::string_view d = trim(directives.substr(start, end - start));
    start = end + 1;
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    if (eq != std::string_view::npos) {
      auto level = parse_level(d.substr(eq + 1));
      std::string_view target = d.substr(0, eq);
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    } else if (auto level = parse_level(d)) {
      filter.directives_.push_back({"", *level});
    } else if (valid_target(d)) {
      filter.directives_.push_back({std::string(d), 0});
    } else {
      return std::nullopt;
    }
  }
  return filter;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", 2});
  return f;
}

// Null, invalid UTF-8 or an unparsable value all fall back to info.
Filter Filter::from_environment(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return info();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : info();
}

// The longest directive target that is a raw string prefix of `target` wins, and of equal lengths
// the later one. With {"",3} and {"ipu",1}, a debug record for "ipu::io" passes; "ipux" matches
// "ipu" too.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) >= best->max_level;
}

// Clears spans from before; a Span entered earlier still runs its destructor, which the empty
// check in ~Span guards.
void install(Config config) {
  State& s = state();
  s.config = std::move(config);
  s.spans.clear();
  s.write_error = {};
  s.standard_output.emplace(STDOUT_FILENO);
}

bool enabled(Level level, std::string_view target) { return state().config.filter.enabled(level, target); }

IoOutcome write_standard_output(std::string_view text) {
  State& s = state();
  // Standard output pointed elsewhere since (a test may do so) is written as it is now.
  if (s.standard_output && s.standard_output->made_for(STDOUT_FILENO)) return s.standard_output->write_fully(text);
  return write_fully(STDOUT_FILENO, text);
}

IoOutcome take_write_error() {
  const IoOutcome e = state().write_error;
  state().write_error = {};
  return e;
}

namespace {

// Keys come in order: timestamp, level, fields (message first), then the innermost span and the
// full list of spans, outermost first.
std::string json_record(const State& s, const std::string& ts, Level level, std::string_view message,
                        std::initializer_list<Field> fields) {
  nlohmann::ordered_json j;
  j["timestamp"] = ts;
  j["level"] = std::string(trimmed_level(level));
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["message"] = lossy_utf8(message);
  for (const Field& field : fields) f[std::string(field.name)] = json_value(field.value);
  j["fields"] = std::move(f);
  if (!s.spans.empty()) {
    j["span"] = s.spans.back().json;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& span : s.spans) list.push_back(span.json);
    j["spans"] = std::move(list);
  }
  std::string record;
  append_json_controls_escaped(record, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return record;
}

// Renders as name{a=1 b="x"}: with no space between spans, so nesting reads outer:inner{x=1}:.
void append_text_span(std::string& record, const EnteredSpan& span, bool colour) {
  if (!colour) {
    record += span.name;
    if (!span.text_fields.empty()) {
      record += '{';
      record += span.text_fields;
      record += '}';
    }
    record += ':';
    return;
  }
  record += kBold;
  record += span.name;
  if (!span.text_fields.empty()) {
    record += '{';
    record += kReset;
    record += span.text_fields_colour;
    record += kBold;
    record += '}';
  }
  record += kReset;
  record += kDim;
  record += ':';
  record += kReset;
}

std::string text_record(const State& s, const std::string& ts, Level level, std::string_view message,
                        std::initializer_list<Field> fields) {
  const bool colour = s.config.colour;
  std::string record;
  if (colour) {
    record += kDim;
    record += ts;
    record += kReset;
    record += ' ';
    record += level_colour(level);
    record += level_text(level);
    record += kReset;
  } else {
    record += ts;
    record += ' ';
    record += level_text(level);
  }
  record += ' ';
  for (const auto& span : s.spans) append_text_span(record, span, colour);
  if (!s.spans.empty()) record += ' ';
  record += message;
  if (fields.size() != 0) {
    record += ' ';
    append_fields(record, fields, colour);
  }
  return record;
}

}  // namespace

// The filter is checked before any formatting, so a disabled record costs no timestamp or string
// building. A configured clock replaces the system clock. Only writes to standard output record a
// write error; a custom writer gets the newline-terminated record and reports nothing here.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  State& s = state();
  if (!s.config.filter.enabled(level, target)) return;
  auto now = s.config.clock ? s.config.clock() : std::chrono::system_clock::now();
  const std::string ts = timestamp(now);
  std::string record = s.config.json ? json_record(s, ts, level, message, fields)
                                     : text_record(s, ts, level, message, fields);
  record += '\n';
  if (s.config.writer)
    s.config.writer(record);
  else
    write_stdout(record);
}

// A filtered-out span leaves entered_ false, so its destructor pops nothing.
Span::Span(Level level, std::string_view target, std::string name, std::initializer_list<Field> fields) {
  State& s = state();
  if (!s.config.filter.enabled(level, target)) return;
  EnteredSpan span;
  span.name = std::move(name);
  append_fields(span.text_fields, fields, false);
  append_fields(span.text_fields_colour, fields, true);
  std::vector<const Field*> sorted;
  for (const Field& f : fields) sorted.push_back(&f);
  // The stable sort keeps fields with equal names in their given order, so the later one's value
  // wins when both are assigned.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
  span.json = nlohmann::ordered_json::object();
  for (const Field* f : sorted) span.json[std::string(f->name)] = json_value(f->value);
  // Set after the fields, so a field named "name" is overwritten by the span's name.
  span.json["name"] = span.name;
  s.spans.push_back(std::move(span));
  entered_ = true;
}

// Pops the top whatever span it is, which is why spans must end in reverse order of entry.
Span::~Span() {
  if (entered_ && !state().spans.empty()) state().spans.pop_back();
}

}  // namespace ipu::platform::log
