#include "tarvex/manifest.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/error.hpp"
#include "tarvex/values.hpp"

namespace tarvex {

namespace {

using ipu::platform::name_escaped;

using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostPage;
using ipu::package::HostSlice;
using ipu::platform::Error;

// Decodes the UTF-8 character at `at`: its code point and length. A malformed byte counts as a
// one-byte character that is not white space.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0xfffd, 1};
  if (length == 1) return {lead, 1};
  char32_t c = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {0xfffd, 1};
    c = c << 6 | (byte(at + i) & 0x3f);
  }
  return {c, length};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Length of the white-space run at `at` (0 when there is none).
std::size_t space_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size()) {
    auto [c, length] = decode(text, end);
    if (!is_space(c)) break;
    end += length;
  }
  return end - at;
}

std::string_view trim(std::string_view text) {
  text.remove_prefix(space_at(text, 0));
  // Trailing white space: the end of the last character that is not white space.
  std::size_t keep = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (std::size_t run = space_at(text, at); run != 0) {
      at += run;
      continue;
    }
    at += decode(text, at).second;
    keep = at;
  }
  return text.substr(0, keep);
}

// Up to seven tokens; `count` says how many there were (more than seven selects no directive).
struct Tokens {
  std::array<std::string_view, 7> token{};
  std::size_t count = 0;
};

Tokens split(std::string_view line) {
  Tokens tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    at += space_at(line, at);
    if (at >= line.size()) break;
    std::size_t start = at;
    while (at < line.size() && space_at(line, at) == 0) at += decode(line, at).second;
    if (tokens.count < tokens.token.size()) tokens.token[tokens.count] = line.substr(start, at - start);
    ++tokens.count;
  }
  return tokens;
}

// Looked up by the tokens of a line without making a string of each.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

std::uint32_t u32(std::string_view token) {
  auto parsed = parse_decimal_u32(token);
  if (!parsed) throw Error(parsed.message());
  return parsed.value();
}

std::uint64_t u64(std::string_view token) {
  auto parsed = parse_decimal_size(token);
  if (!parsed) throw Error(parsed.message());
  return parsed.value();
}

// Takes the next line off `text`, without its line ending.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The manifest's directives after its header line.
class ManifestBuilder {
 public:
  // False when the line is no directive this manifest knows.
  bool apply(const Tokens& t) {
    const std::string_view directive = t.token[0];
    if (t.count == 2 && directive == "startup-mark") {
      exchange_.startup_mark = u32(t.token[1]);
    } else if (t.count == 2 && directive == "attach") {
      exchange_.attach_order.push_back(u32(t.token[1]));
    } else if (t.count == 3 && directive == "page") {
      HostPage page;
      page.index = u32(t.token[1]);
      page.size = u64(t.token[2]);
      exchange_.pages.push_back(page);
    } else if (t.count == 3 && directive == "command") {
      const std::uint32_t page = u32(t.token[1]);
      const std::uint64_t offset = u64(t.token[2]);
      exchange_.command_page = page;
      exchange_.command_offset = offset;
    } else if (t.count == 4 && directive == "call") {
      add_call(t);
    } else if (t.count == 6 && (directive == "input" || directive == "output")) {
      return add_slice(t, directive == "input");
    } else {
      return false;
    }
    return true;
  }

  HostExchange take() && { return std::move(exchange_); }

 private:
  void add_call(const Tokens& t) {
    HostCall call;
    call.name = std::string(t.token[1]);
    call.command = u32(t.token[2]);
    call.phases = u32(t.token[3]);
    first_call_.try_emplace(call.name, exchange_.calls.size());
    exchange_.calls.push_back(std::move(call));
  }

  bool add_slice(const Tokens& t, bool input) {
    const auto found = first_call_.find(t.token[1]);
    if (found == first_call_.end()) return false;
    HostCall& call = exchange_.calls[found->second];
    HostSlice slice;
    slice.page = u32(t.token[2]);
    slice.page_offset = u64(t.token[3]);
    slice.file_offset = u64(t.token[4]);
    slice.size = u64(t.token[5]);
    (input ? call.inputs : call.outputs).push_back(slice);
    return true;
  }

  HostExchange exchange_;
  // The index of the first call of each name: slices find their call in constant time.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> first_call_;
};

}  // namespace

HostExchange parse_host_manifest(std::string_view text) {
  ManifestBuilder builder;
  bool header_seen = false;
  std::size_t number = 0;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    ++number;
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const Tokens t = split(line);
    auto line_error = [&] { return Error(fmt::format("host manifest line {}: {}", number, name_escaped(line))); };
    if (!header_seen) {
      if (t.count != 2 || t.token[0] != "IPU-HOST-EXCHANGE" || t.token[1] != "1") throw line_error();
      header_seen = true;
    } else if (!builder.apply(t)) {
      throw line_error();
    }
  }
  if (!header_seen) throw Error("empty host manifest");
  return std::move(builder).take();
}

}  // namespace tarvex
