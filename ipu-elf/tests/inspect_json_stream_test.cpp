#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "golden.hpp"
#include "ipu-elf/inspect.hpp"
#include "ipu-platform/control_escape.hpp"
#include "testing/elf_builder.hpp"
#include "testing/heap_peak.hpp"

namespace {

using namespace ipu::elf;
using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

// The summary's JSON as the JSON library writes the whole document at once, with DEL and the C1
// controls escaped as well: the form the streamed output must keep to the byte.
std::string whole_document(const ObjectSummary& summary) {
  nlohmann::ordered_json json;
  json["architecture"] = summary.architecture;
  json["sections"] = summary.sections;
  json["defined_symbols"] = summary.defined_symbols;
  json["undefined_symbols"] = summary.undefined_symbols;
  json["relocation_types"] = summary.relocation_types;
  std::string document;
  ipu::platform::append_json_controls_escaped(document,
                                              json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  return document;
}

std::string streamed(const Bytes& object) {
  std::string out;
  write_json(view_object(object), [&](std::string_view piece) { out.append(piece); });
  return out;
}

// Names with quotes, backslashes, control bytes, invalid UTF-8 cut at every place, and many
// relocation types.
Bytes awkward_names() {
  ElfBuilder b;
  const auto text = b.add_text(".te\"xt\\", {0, 0, 0, 0});
  b.add_text(std::string(".bad\xff\xfe", 6), {0, 0, 0, 0});
  for (const std::string name : {"tab\there", "nl\nx", "esc\x1b[31m", "del\x7f", "csi\xc2\x9b", "\xc3", "a\xe2\x82",
                                 "ok\xc3(", "\xf0\x9f\x98\x80 smile", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"}) {
    b.add_function(name, text);
    b.add_undefined("u_" + name);
  }
  for (std::uint32_t type = 0; type < 40; type += 3) b.add_rela(text, {.offset = 0, .type = type, .symbol = 1});
  return b.build().bytes;
}

// Symbols named by overlapping suffixes of one long name: the output is far longer than the file.
constexpr std::size_t kLongName = 16 * 1024;
constexpr std::uint32_t kSuffixes = 2048;

Bytes overlapping_suffixes() {
  std::string name(kLongName, ' ');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return overlapping_suffix_object(name, kSuffixes, 8);
}

TEST(InspectJsonStream, SameBytesAsTheWholeDocument) {
  ElfBuilder empty;
  empty.add_text(".text", {0, 0, 0, 0});
  const struct {
    const char* name;
    Bytes object;
  } cases[] = {
      {"golden", golden::object()},
      {"empty lists", empty.build().bytes},
      {"awkward names", awkward_names()},
      {"overlapping suffixes", overlapping_suffixes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectSummary summary = inspect_object(c.object);
    const std::string expected = whole_document(summary);
    EXPECT_EQ(streamed(c.object), expected);
    EXPECT_EQ(to_json(summary), expected);
  }
}

// The overlapping suffixes print megabytes from a 64 KiB object; the heap holds a few names at a
// time, never the output.
TEST(InspectJsonStream, MemoryDoesNotGrowWithTheOutput) {
#ifndef HEAP_PEAK_MEASURED
  GTEST_SKIP() << "needs the sanitizer allocator's hooks";
#else
  const Bytes object = overlapping_suffixes();
  std::size_t written = 0;
  const std::size_t peak =
      heap_peak([&] { write_json(view_object(object), [&](std::string_view piece) { written += piece.size(); }); });
  EXPECT_GT(written, std::size_t{kSuffixes} * kLongName / 3);
  EXPECT_LT(peak, 4 * kLongName + 256 * 1024) << "peak heap bytes for " << written << " bytes of output";
#endif
}

}  // namespace
