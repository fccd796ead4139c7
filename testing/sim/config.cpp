/*
 * Turns a text of items into a simulator Config. parse_config splits the text into items and
 * passes each one to apply. apply looks at the key before the first '=': known keys with a value
 * set faults, registers, page size or memory, and keys without a value are flags. Any other item
 * with a value goes to apply_script, which builds a ScriptItem with an optional '@' trigger. Every
 * malformed item throws std::invalid_argument through bad, so one bad item ends the whole parse.
 */
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ipu-driver/registers.hpp"
#include "ipu-sim/simulator.hpp"

namespace testing_support::sim {

namespace {

// Upper bound, exclusive, for the offsets a plain "register" item may set.
constexpr std::uint32_t kTileWindow = ipu::driver::reg::kTileDebugWindow;

// The message names the rule and the item, e.g. "bad number in stall-mark=x".
[[noreturn]] void bad(std::string_view what, std::string_view item) {
  throw std::invalid_argument(std::string(what) + " in " + std::string(item));
}

// Reads a whole unsigned number, in decimal or with a lower-case "0x" for hexadecimal: "0x1f"
// gives 31, while "0X1f", "12a", "-1" and values past 64 bits all fail, because from_chars must
// consume every character and rejects a minus sign for an unsigned type.
std::uint64_t parse_number(std::string_view text, std::string_view item) {
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Emptiness is checked after the prefix is removed, so a bare "0x" fails as well as "".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) bad("bad number", item);
  return value;
}

std::uint32_t parse_u32(std::string_view text, std::string_view item) {
  const std::uint64_t value = parse_number(text, item);
  if (value > 0xffffffffu) bad("value beyond 32 bits", item);
  return static_cast<std::uint32_t>(value);
}

// A count from 1.
std::uint32_t parse_nth(std::string_view text, std::string_view item) {
  const std::uint32_t value = parse_u32(text, item);
  if (value == 0) bad("count of 0", item);
  return value;
}

// The limit is exclusive: with 16, values 0 to 15 pass and 16 fails with `what`.
std::uint32_t parse_below(std::string_view text, std::uint32_t limit, std::string_view what, std::string_view item) {
  const std::uint32_t value = parse_u32(text, item);
  if (value >= limit) bad(what, item);
  return value;
}

std::uint16_t parse_tile(std::string_view text, std::string_view item) {
  return static_cast<std::uint16_t>(parse_below(text, kWindowTiles, "tile beyond the device", item));
}

// Each pair of characters is one byte: "0aff" gives {0x0a, 0xff}. An empty or odd-length text
// fails, and so does "0g", since from_chars stops after '0' and the end check catches it.
std::vector<std::uint8_t> parse_hex_bytes(std::string_view text, std::string_view item) {
  if (text.empty() || text.size() % 2 != 0) bad("bad hexadecimal bytes", item);
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
    if (error != std::errc() || end != text.data() + 2 * i + 2) bad("bad hexadecimal bytes", item);
  }
  return bytes;
}

// Splits "a:b:c" into its fields.
std::vector<std::string_view> fields(std::string_view text) {
  // Always yields at least one field: "" gives {""}, "a::b" gives {"a", "", "b"}, and a trailing
  // colon adds an empty last field, which fails later when parsed as a number.
  std::vector<std::string_view> out;
  while (true) {
    const auto colon = text.find(':');
    out.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    text.remove_prefix(colon + 1);
  }
}

// The prefix picks the kind: "release+N" and "watched:N" are microseconds, "credit:N" is a count
// from 1, and "write:OFFSET:NTH" names a register and which of its writes. For example,
// "release+250" becomes Release with after = 250 µs, stored as 250000 ns.
ScriptTrigger parse_trigger(std::string_view text, std::string_view item) {
  ScriptTrigger trigger;
  if (text.starts_with("release+")) {
    trigger.kind = ScriptTrigger::Kind::Release;
    // 8 skips "release+"; the other branches skip "credit:" (7), "write:" (6) and "watched:" (8)
    // the same way.
    trigger.after = std::chrono::microseconds(parse_u32(text.substr(8), item));
  } else if (text.starts_with("credit:")) {
    trigger.kind = ScriptTrigger::Kind::Credit;
    trigger.credit = parse_nth(text.substr(7), item);
  } else if (text.starts_with("write:")) {
    const auto parts = fields(text.substr(6));
    if (parts.size() != 2) bad("expected write:OFFSET:NTH", item);
    trigger.kind = ScriptTrigger::Kind::Write;
    trigger.offset = parse_u32(parts[0], item);
    trigger.nth = parse_nth(parts[1], item);
  } else if (text.starts_with("watched:")) {
    trigger.kind = ScriptTrigger::Kind::Watched;
    trigger.after = std::chrono::microseconds(parse_u32(text.substr(8), item));
  } else {
    bad("bad trigger", item);
  }
  return trigger;
}

// A signal by its name (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSTOP) or its number.
int parse_signal(std::string_view text, std::string_view item) {
  // Names are matched exactly and case-sensitively. Any other text must be a number below 65, so
  // "0" is accepted here.
  static constexpr std::pair<std::string_view, int> names[] = {
      {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGSTOP", SIGSTOP}};
  for (const auto& [name, number] : names) {
    if (name == text) return number;
  }
  return static_cast<int>(parse_below(text, 65, "no such signal", item));
}

// Names are matched first; any other text is taken as a number without a range check.
int parse_errno(std::string_view text, std::string_view item) {
  static constexpr std::pair<std::string_view, int> names[] = {
      {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"ENXIO", ENXIO},
      {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
      {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ETIMEDOUT", ETIMEDOUT}};
  for (const auto& [name, number] : names) {
    if (name == text) return number;
  }
  return static_cast<int>(parse_number(text, item));
}

// An optional leading '-' is removed before parsing, so "-0x1000" gives -4096. The magnitude may
// be at most 0x7fffffff.
long parse_page_size(std::string_view text, std::string_view item) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::uint64_t value = parse_number(text, item);
  if (value > 0x7fffffffu) bad("page size out of range", item);
  return negative ? -static_cast<long>(value) : static_cast<long>(value);
}

// A script item: KEY=FIELDS[@WHEN].
bool apply_script(Config& config, std::string_view key, std::string_view value, std::string_view item) {
  // Without '@', `at` is npos, so substr(0, at) keeps the whole value and `when` stays Start.
  const auto at = value.find('@');
  ScriptItem script{std::string(item), {}, {}};
  if (at != std::string_view::npos) script.when = parse_trigger(value.substr(at + 1), item);
  const auto parts = fields(value.substr(0, at));
  // Checks the field count against each action's shape, naming that shape in the error.
  auto expect = [&](std::size_t count, std::string_view shape) {
    if (parts.size() != count) bad("expected " + std::string(shape), item);
  };
  if (key == "tile-state") {
    expect(3, "TILE:CONTEXT:STATE");
    script.action = SetTileState{parse_tile(parts[0], item), parse_below(parts[1], 16, "context beyond 15", item),
                                 parse_below(parts[2], 4, "state beyond 3", item)};
  } else if (key == "tile-word") {
    expect(3, "TILE:ADDRESS:VALUE");
    const std::uint32_t address = parse_u32(parts[1], item);
    // The address is checked before the tile, so a bad address is reported even when the tile is
    // also bad.
    if (!in_tile_memory(address)) bad("address outside tile memory", item);
    script.action = SetTileWord{parse_tile(parts[0], item), address, parse_u32(parts[2], item)};
  } else if (key == "tile-regs") {
    expect(6, "TILE:CONTEXT:PC:STATUS:M1:M15");
    script.action = SetTileRegisters{parse_tile(parts[0], item), parse_below(parts[1], 16, "context beyond 15", item),
                                     parse_u32(parts[2], item), parse_u32(parts[3], item), parse_u32(parts[4], item),
                                     parse_u32(parts[5], item)};
  } else if (key == "page-write") {
    expect(3, "INDEX:OFFSET:HEXBYTES");
    script.action = WritePage{parse_u32(parts[0], item), parse_u32(parts[1], item), parse_hex_bytes(parts[2], item)};
  } else if (key == "raise") {
    expect(1, "SIGNAL");
    // From the start it would end the process before it ran.
    if (script.when.kind == ScriptTrigger::Kind::Start) bad("a signal raised without a trigger", item);
    script.action = RaiseSignal{parse_signal(parts[0], item)};
  } else if (key == "page-copy") {
    expect(5, "FROM_INDEX:FROM_OFFSET:TO_INDEX:TO_OFFSET:LENGTH");
    // The length counts from 1, so a zero-length copy is rejected.
    script.action = CopyPage{parse_u32(parts[0], item), parse_u32(parts[1], item), parse_u32(parts[2], item),
                             parse_u32(parts[3], item), parse_nth(parts[4], item)};
  } else {
    // Nothing is queued. apply then goes on to the flag keys, so "real-sleeps=1" fails as an
    // unexpected value and "foo=1" fails as an unknown item.
    return false;
  }
  config.script.push_back(std::move(script));
  return true;
}

void apply(Config& config, std::string_view item) {
  // With no '=', has_value is false. With "key=", the value is empty but has_value is still true,
  // and the number parsers reject the empty value.
  const auto equals = item.find('=');
  const std::string_view key = item.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
  const bool has_value = equals != std::string_view::npos;
  Faults& faults = config.faults;
  // Flag keys take no value at all.
  auto flag = [&](bool& target) {
    if (has_value) bad("unexpected value", item);
    target = true;
  };
  // Each valued key also tests has_value, so a bare "open-error" falls through to the unknown-item
  // error.
  if (key == "open-error" && has_value) {
    faults.open_error = parse_errno(value, item);
  } else if (key == "map-error" && has_value) {
    faults.map_error = parse_errno(value, item);
  } else if (key == "host-map-error" && has_value) {
    faults.host_buffer_map_error = parse_errno(value, item);
  } else if (key == "ioctl-error" && has_value) {
    const auto parts = fields(value);
    if (parts.size() != 3) bad("expected REQUEST:NTH:ERRNO", item);
    // ioctl faults accumulate, so several requests, or several calls of one request, can fail in
    // one run.
    faults.ioctls.push_back({parse_u32(parts[0], item), parse_nth(parts[1], item), parse_errno(parts[2], item)});
  } else if (key == "register" && has_value) {
    const auto parts = fields(value);
    if (parts.size() != 2) bad("expected OFFSET:VALUE", item);
    const std::uint32_t offset = parse_u32(parts[0], item);
    // The offset must be a multiple of 4 and below the tile window. A repeated offset keeps the
    // last value given.
    if (offset % 4 != 0 || offset >= kTileWindow) bad("not an aligned plain register", item);
    config.registers[offset] = parse_u32(parts[1], item);
  } else if (key == "mailbox-reply" && has_value) {
    faults.mailbox_reply = parse_u32(value, item);
  } else if (key == "tdi-status" && has_value) {
    const auto parts = fields(value);
    if (parts.size() > 2) bad("expected STATUS[:NTH]", item);
    // STATUS alone leaves the count at 0; "5:2" gives status 5 with count 2.
    faults.tdi = TdiFault{parts.size() == 2 ? parse_nth(parts[1], item) : 0, parse_u32(parts[0], item)};
  } else if (key == "stall-mark" && has_value) {
    faults.stall_mark = parse_nth(value, item);
  } else if (key == "stall-credit" && has_value) {
    faults.stall_credit = parse_nth(value, item);
  } else if (key == "autoloader-busy" && has_value) {
    faults.stall_autoloader = parse_nth(value, item);
  } else if (key == "page-size" && has_value) {
    config.page_size = parse_page_size(value, item);
  } else if (key == "available-memory" && has_value) {
    config.available_memory = parse_number(value, item);
  } else if (has_value && apply_script(config, key, value, item)) {
    // a script item
  } else if (key == "mark-never-acknowledged") {
    flag(faults.mark_never_acknowledged);
  } else if (key == "credits-never-consumed") {
    flag(faults.credits_never_consumed);
  } else if (key == "autoloader-busy") {
    flag(faults.autoloader_stays_busy);
  } else if (key == "context-never-stops") {
    flag(faults.context_never_stops);
  } else if (key == "real-sleeps") {
    flag(config.timing.real_sleeps);
  } else if (key == "answer-at-once") {
    if (has_value) bad("unexpected value", item);
    // Sets all three device answer delays to zero.
    config.timing.mark_acknowledge = config.timing.credit_consume = config.timing.autoloader = nanoseconds{0};
  } else {
    throw std::invalid_argument("unknown item " + std::string(item));
  }
}

}  // namespace

// Items are separated by any of ",; \t\n", and runs of separators give empty items that are
// skipped. Items apply in order, so a later scalar setting overrides an earlier one, while script
// items and ioctl faults add up. Settings not mentioned keep the Config defaults.
Config parse_config(std::string_view text) {
  Config config;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of(",; \t\n", start);
    // With no further separator, the rest of the text is the last item.
    const std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!item.empty()) apply(config, item);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return config;
}

}  // namespace testing_support::sim
