#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-elf/inspect.hpp"
#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::ProcessResult;
using testing_support::run_tarvex;
using testing_support::strip_timestamps;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The writer's one-segment message framed as two segments: a first segment holding only a far
// pointer to the root, whose landing pad is the old root pointer at the start of the second.
Bytes two_segment_package() {
  TempDir dir;
  testing_support::small_application().write(ipu::package::File::create(dir / "one.pkg"));
  const std::string one = testing_support::read_file(dir / "one.pkg");
  std::uint32_t words = 0;
  std::memcpy(&words, one.data() + 4, 4);
  // Sized once: g++ 12 at -O3 takes an insert after the header for a write out of bounds.
  Bytes two(16 + 8 + 8 * std::size_t{words});
  const std::uint32_t table[4] = {1, 1, words, 0};
  std::memcpy(two.data(), table, sizeof table);
  const std::uint64_t far = 2 | std::uint64_t{1} << 32;  // landing pad at word 0 of segment 1
  std::memcpy(two.data() + 16, &far, 8);
  std::memcpy(two.data() + 24, one.data() + 8, 8 * std::size_t{words});
  return two;
}

TEST(HostileInput, TruncatedMultiSegmentPackageGivesTheReportAlone) {
  TempDir dir;
  const Bytes whole = two_segment_package();
  {
    // The whole message reads, so the cut below is all that fails.
    testing_support::write_file(dir / "whole.pkg", text_of(whole));
    ProcessResult r = run_tarvex({"package-inspect", (dir / "whole.pkg").string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  const std::string cut = text_of(whole);
  testing_support::write_file(dir / "cut.pkg", cut.substr(0, cut.size() - 40));
  ProcessResult r = run_tarvex({"package-inspect", (dir / "cut.pkg").string()});
  EXPECT_EQ(strip_timestamps(r.out),
            "TIMESTAMP  INFO command{command=\"package-inspect\"}: starting command\n"
            "TIMESTAMP  INFO command{command=\"package-inspect\"}: reading application package\n");
  EXPECT_EQ(r.err, "Error: Cap'n Proto error: Premature EOF\n\nCaused by:\n    Premature EOF\n");
  EXPECT_EQ(r.status, 1);
}

// The message library's description of a text without its terminator quotes the byte found in
// its place. The description enters the error as one message: a line feed or carriage return from
// the file is escaped like any other control byte, and the report's first line stays one line.
TEST(HostileInput, ByteInPlaceOfATextTerminatorIsQuotedEscaped) {
  TempDir dir;
  ipu::package::Application app = testing_support::small_application();
  app.compiler_version = "terminated-version";
  app.write(ipu::package::File::create(dir / "good.pkg"));
  const std::string good = testing_support::read_file(dir / "good.pkg");
  const std::size_t text = good.find(app.compiler_version + '\0');
  ASSERT_NE(text, std::string::npos);
  ASSERT_EQ(good.find(app.compiler_version, text + 1), std::string::npos);
  struct Case {
    char byte;
    std::string quoted;
  };
  for (const Case& c : {Case{'\n', "\\n"}, Case{'\r', "\\r"}, Case{'\x1b', "\\u{1b}"},
                        Case{'\x9b', "\xef\xbf\xbd"}}) {
    std::string broken = good;
    broken[text + app.compiler_version.size()] = c.byte;
    testing_support::write_file(dir / "broken.pkg", broken);
    ProcessResult r = run_tarvex({"package-inspect", (dir / "broken.pkg").string()}, {{"TARVEX_LOG", ""}});
    const std::string description = "expected cptr[unboundedSize] == '\\0' [" + c.quoted + " == ";
    EXPECT_EQ(r.err, "Error: Cap'n Proto error: " + description + "\n\nCaused by:\n    " + description + "\n")
        << static_cast<int>(c.byte);
    EXPECT_EQ(r.err.find('\n'), r.err.find("\n\nCaused by:")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

// Symbols named by overlapping suffixes of one long name print far more than the file holds;
// the output is the summary's JSON and one line feed.
TEST(HostileInput, ObjectInspectOfOverlappingNames) {
  const Bytes object = testing_support::overlapping_suffix_object();

  TempDir dir;
  testing_support::write_file(dir / "k.o", text_of(object));
  ProcessResult r = run_tarvex({"object-inspect", (dir / "k.o").string()}, {{"TARVEX_LOG", ""}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == ipu::elf::to_json(ipu::elf::inspect_object(object)) + "\n");
}

}  // namespace
