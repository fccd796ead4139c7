/*
 * Tests the exchange-plan subcommand, which takes a sender tile, a receiver tile and a count and
 * produces one row of words for each side. format_plan_row is checked directly. The command runs
 * as a process, and its output is compared after strip_timestamps against the fixed kStarting and
 * kCompleted records. Planner errors exit with status 1 and leave an existing output file
 * untouched. Usage errors exit with status 2 and print nothing on standard output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarvex/exchange_plan.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_tarvex;
using testing_support::strip_timestamps;
using testing_support::TempDir;

const std::string kStarting = "TIMESTAMP  INFO command{command=\"exchange-plan\"}: starting command\n";
const std::string kCompleted = "TIMESTAMP  INFO command{command=\"exchange-plan\"}: command completed\n";
// The expected rows for sender 0, receiver 1 and count 1; each row holds nine words.
const std::string kRows0To1 =
    "sender 0: 0x41800003 0x40a0008b 0x78000001 0x43a00000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\n"
    "receiver 1: 0x00000001 0x41800003 0x641c0000 0x64000640 0x61900000 0x40a00005 0x43a00000 0x00000000 "
    "0x00000000\n";

TEST(FormatPlanRow, WordsInRowForm) {
  // Each word is written as a space, 0x and eight lowercase hex digits, so an empty list gives an
  // empty string and nine words take 9 × 11 = 99 characters.
  EXPECT_EQ(tarvex::format_plan_row(std::vector<std::uint32_t>{}), "");
  EXPECT_EQ(tarvex::format_plan_row(std::vector<std::uint32_t>{0, 0xabcdef12, 0x41800003}),
            " 0x00000000 0xabcdef12 0x41800003");
  EXPECT_EQ(tarvex::format_plan_row(std::vector<std::uint32_t>(9, 0xffffffff)).size(), 99u);
}

TEST(ExchangePlanCommand, PrintsBothRowsWithoutOutputFile) {
  const auto result = run_tarvex({"exchange-plan", "0", "1", "1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Without --output the rows are printed between the starting and completed records, and no
  // result line appears.
  EXPECT_EQ(strip_timestamps(result.out), kStarting + kRows0To1 + kCompleted);
  // The same arguments give the same plan text.
  EXPECT_EQ(strip_timestamps(run_tarvex({"exchange-plan", "0", "1", "1"}).out), strip_timestamps(result.out));
}

TEST(ExchangePlanCommand, WritesRowsAndPrintsResultLine) {
  TempDir dir;
  const std::string path = (dir / "plan.txt").string();
  testing_support::write_file(path, "old content that is longer than nothing at all\n");
  // TARVEX_LOG=debug adds the debug record that echoes the logical endpoints and the count.
  const auto result = run_tarvex({"exchange-plan", "0", "1", "100", "--output", path}, {{"TARVEX_LOG", "debug"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // With --output the rows go only to the file, replacing its longer old content, and standard
  // output gets a one-line summary instead.
  EXPECT_EQ(strip_timestamps(result.out),
            kStarting +
                "TIMESTAMP DEBUG command{command=\"exchange-plan\"}: assembled point-to-point exchange "
                "sender_logical=0 receiver_logical=1 count=100\n" +
                "sender=0 receiver=1 count=100 output=" + path + "\n" + kCompleted);
  EXPECT_EQ(read_file(path),
            "sender 0: 0x41800003 0x40a0008b 0x7fe00001 0x74600001 0x43a00000 0x00000000 0x00000000 0x00000000 "
            "0x00000000\n"
            "receiver 1: 0x00000001 0x41800003 0x641c0000 0x61980000 0x640bc640 0x40a00038 0x43a00000 0x00000000 "
            "0x00000000\n");
}

TEST(ExchangePlanCommand, ShortOptionAndPathAsTyped) {
  TempDir dir;
  const std::filesystem::path directory = dir.path();
  // The typed path keeps its "./" segment and a non-UTF-8 byte; the result line prints it as
  // typed, except that the byte appears as the replacement character.
  const std::string typed = directory.string() + "/./plan\xff.txt";
  // 1471 and 4148 are the largest tile and the largest count the planner accepts, as the error
  // cases below show.
  const auto result = run_tarvex({"exchange-plan", "1471", "0", "4148", "-o", typed});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(strip_timestamps(result.out), kStarting + "sender=1471 receiver=0 count=4148 output=" +
                                              directory.string() + "/./plan\xef\xbf\xbd.txt\n" + kCompleted);
  const std::string text = read_file(typed);
  EXPECT_EQ(text.substr(0, 12), "sender 1471:");
  EXPECT_NE(text.find("\nreceiver 0: 0x00000001 0x41800003 0x641c0000 "), std::string::npos);
}

TEST(ExchangePlanCommand, PlannerErrorsExitWithStatus1AndLeaveTheFile) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The count must lie in 1..=4148 and each tile below 1472. 65535 still parses as an argument and
  // reaches the planner, while 65536 is a usage error.
  const Case cases[] = {
      {{"0", "0", "1"}, "Error: exchange endpoints must be distinct\n"},
      {{"1500", "1500", "0"}, "Error: exchange count 0 is outside 1..=4148\n"},
      {{"0", "1", "4149"}, "Error: exchange count 4149 is outside 1..=4148\n"},
      {{"1472", "0", "1"}, "Error: logical tile 1472 is out of range\n"},
      {{"0", "65535", "1"}, "Error: logical tile 65535 is out of range\n"},
  };
  TempDir dir;
  const std::string path = (dir / "kept.txt").string();
  testing_support::write_file(path, "kept");
  for (const Case& c : cases) {
    std::vector<std::string> args{"exchange-plan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", path});
    const auto result = run_tarvex(args);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(strip_timestamps(result.out), kStarting);
    EXPECT_EQ(read_file(path), "kept");
  }
}

TEST(ExchangePlanCommand, OutputFileErrorIsTheSystemsText) {
  TempDir dir;
  const auto result = run_tarvex({"exchange-plan", "0", "1", "1", "-o", (dir / "missing" / "plan.txt").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(strip_timestamps(result.out), kStarting);
}

TEST(ExchangePlanCommand, UsageErrorsExitWithStatus2) {
  // The usage errors are a missing count, a receiver above 65535, a negative count and a hex
  // sender.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"exchange-plan", "0", "1"},
                                               std::vector<std::string>{"exchange-plan", "0", "65536", "1"},
                                               std::vector<std::string>{"exchange-plan", "0", "1", "-1"},
                                               std::vector<std::string>{"exchange-plan", "0x1", "1", "1"}}) {
    const auto result = run_tarvex(args);
    EXPECT_EQ(result.status, 2) << args[1] << " " << args[2];
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
  }
}

}  // namespace
