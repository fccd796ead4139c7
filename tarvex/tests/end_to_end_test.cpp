/*
 * Runs the tarvex binary end to end to pin its process-level behaviour. This covers help and
 * version output, usage errors with status 2, and failures with status 1 and an "Error: " report.
 * It also covers how IPU_LOG_FORMAT, NO_COLOR and TARVEX_LOG shape the log records on standard
 * output. Most logging cases use a package-inspect run on a package that does not exist, so only
 * the starting record appears. Expected help comes from render_help over the binary's own command
 * table.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testing/process.hpp"
#include "tarvex/cli.hpp"

namespace {

using testing_support::ProcessResult;
using testing_support::run_tarvex;
using testing_support::strip_timestamps;
using Env = std::map<std::string, std::string>;

// Marks a case whose variable is meant to be left unset; its leading control byte keeps it apart
// from every real value tried here, including the empty string.
const std::string kUnset = "\x01unset";

std::string help(const std::vector<std::string>& path, bool colour = false) {
  return ipu::platform::cli::render_help(tarvex::command_table(), path, colour);
}

// A subcommand that fails at once: its package does not exist.
const std::vector<std::string> kFailing{"package-inspect", "/nonexistent/tarvex-test/app.pkg"};
const std::string kStartingText = "TIMESTAMP  INFO command{command=\"package-inspect\"}: starting command\n";

// Checks only the shape of a runtime failure: status 1 and a single "Error: " line on standard
// error, whatever its text.
void expect_failed_report(const ProcessResult& r) {
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
}

TEST(EndToEnd, NoArgumentsShowsHelpOnStandardError) {
  ProcessResult r = run_tarvex({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, help({"tarvex"}));
  // With no subcommand, help goes to standard error with status 2, unlike the explicit help
  // requests below, which print to standard output and exit 0.
  EXPECT_EQ(r.status, 2);
}

TEST(EndToEnd, Version) {
  for (const char* flag : {"--version", "-V"}) {
    ProcessResult r = run_tarvex({flag});
    EXPECT_EQ(r.out, "tarvex 0.1.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(EndToEnd, Help) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> path;
  };
  // Help is reachable as a subcommand, as --help or -h at top level, and as a flag after a
  // subcommand; each form must print exactly what render_help gives for its path.
  for (const Case& c : {Case{{"help"}, {"tarvex"}}, Case{{"--help"}, {"tarvex"}}, Case{{"-h"}, {"tarvex"}},
                        Case{{"help", "load"}, {"tarvex", "load"}}, Case{{"load", "--help"}, {"tarvex", "load"}},
                        Case{{"host-run", "-h"}, {"tarvex", "host-run"}}}) {
    ProcessResult r = run_tarvex(c.args);
    EXPECT_EQ(r.out, help(c.path)) << c.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  std::string top = run_tarvex({"help"}).out;
  EXPECT_TRUE(top.starts_with("Independent IPU compiler and runtime\n\nUsage: tarvex <COMMAND>\n")) << top;
}

// A usage error writes nothing to standard output, `err` to standard error, and ends with status 2.
void expect_usage_error(const ProcessResult& r, const std::string& err) {
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 2);
}

TEST(EndToEnd, UsageErrorWritesNoRecord) {
  // "0x10" is refused as a sender because the number must be plain decimal; the error names
  // <SENDER> and shows that subcommand's usage line.
  expect_usage_error(run_tarvex({"exchange-plan", "0x10", "1", "4"}),
                     "error: invalid value '0x10' for '<SENDER>': invalid digit found in string\n\n"
                     "Usage: tarvex exchange-plan [OPTIONS] <SENDER> <RECEIVER> <COUNT>\n\n"
                     "Run 'tarvex exchange-plan --help' for more information.\n");
  expect_usage_error(run_tarvex({"nonsense"}),
                     "error: unknown subcommand 'nonsense'\n\nUsage: tarvex <COMMAND>\n\nRun 'tarvex --help' for more "
                     "information.\n");
}

// Names inside NAME=VALUE and NAME=PATH values are text: one that is not UTF-8 is a usage error,
// like any other text argument, before anything runs.
TEST(EndToEnd, NamesThatAreNotUtf8AreUsageErrors) {
  expect_usage_error(
      run_tarvex({"object-link", "a.o", "-o", "t.bin", "--entry", "main", "--symbol", "x\xff=1"}),
      "error: invalid value 'x\xef\xbf\xbd=1' for '--symbol <SYMBOL>': invalid UTF-8 was found\n\n"
      "Usage: tarvex object-link [OPTIONS] --output <OUTPUT> --entry <ENTRY> <OBJECTS>...\n\n"
      "Run 'tarvex object-link --help' for more information.\n");
  // Runs the same check for both host-run pair options. \xc3 is a UTF-8 lead byte with no
  // continuation byte, so the pair is invalid and is echoed with a replacement character.
  for (const auto& [option, value_name] : {std::pair{"--input", "INPUT"}, std::pair{"--output", "OUTPUT"}}) {
    expect_usage_error(run_tarvex({"host-run", "p", "b", "c", "f", option, "f\xc3=x"}),
                       fmt::format("error: invalid value 'f\xef\xbf\xbd=x' for '{} <{}>': invalid UTF-8 was found\n\n"
                                   "Usage: tarvex host-run [OPTIONS] <PACKAGE> <BOOTLOADER> <CONFIGURATION> "
                                   "<CALLS>...\n\nRun 'tarvex host-run --help' for more information.\n",
                                   option, value_name));
  }
}

TEST(EndToEnd, KernelCompileTakesTheSdkFromTheEnvironment) {
  // With IPU_SDK_ENABLED unset, the run is a usage error that names --sdk as missing.
  ProcessResult missing = run_tarvex({"kernel-compile", "k.cpp", "out"}, {{"IPU_SDK_ENABLED", kUnset}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("error: missing required argument '--sdk <SDK>'\n")) << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST(EndToEnd, FailingSubcommandStartsButDoesNotComplete) {
  ProcessResult r = run_tarvex(kFailing);
  // The failure ends the command after its starting record and before any completed record.
  EXPECT_EQ(strip_timestamps(r.out), kStartingText);
  expect_failed_report(r);
}

TEST(EndToEnd, LogFormatIsJsonOnlyForExactLowerCaseJson) {
  const std::string json =
      R"({"timestamp":"TIMESTAMP","level":"INFO","fields":{"message":"starting command"},)"
      R"("span":{"command":"package-inspect","name":"command"},)"
      R"("spans":[{"command":"package-inspect","name":"command"}]})"
      "\n";
  struct Case {
    std::string format;
    std::string out;
  };
  // Only the exact value json selects JSON records. Other case, surrounding spaces, a non-UTF-8
  // byte, an empty value and an unset variable all give the text format.
  for (const Case& c : {Case{"json", json}, Case{"JSON", kStartingText}, Case{" json", kStartingText},
                        Case{"json ", kStartingText}, Case{"json\xff", kStartingText}, Case{"", kStartingText},
                        Case{kUnset, kStartingText}}) {
    ProcessResult r = run_tarvex(kFailing, {{"IPU_LOG_FORMAT", c.format}});
    EXPECT_EQ(strip_timestamps(r.out), c.out) << "IPU_LOG_FORMAT='" << c.format << "'";
    expect_failed_report(r);
  }
  // JSON records never carry colour.
  ProcessResult coloured = run_tarvex(kFailing, {{"IPU_LOG_FORMAT", "json"}, {"NO_COLOR", kUnset}});
  EXPECT_EQ(strip_timestamps(coloured.out), json);
}

TEST(EndToEnd, ColourUnlessNoColorIsNonEmpty) {
  const std::string coloured =
      "\x1b[2mTIMESTAMP\x1b[0m \x1b[32m INFO\x1b[0m "
      "\x1b[1mcommand{\x1b[0m\x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"package-inspect\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
      "starting command\n";
  struct Case {
    std::string no_color;
    std::string out;
  };
  // Colour is on when NO_COLOR is unset or empty, and off for any non-empty value, even "false".
  for (const Case& c : {Case{kUnset, coloured}, Case{"", coloured}, Case{"1", kStartingText},
                        Case{"false", kStartingText}}) {
    ProcessResult r = run_tarvex(kFailing, {{"NO_COLOR", c.no_color}});
    EXPECT_EQ(strip_timestamps(r.out), c.out) << "NO_COLOR='" << c.no_color << "'";
    expect_failed_report(r);
  }
  // The parser's own output follows the same rule.
  ProcessResult plain = run_tarvex({"nonsense"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
  ProcessResult styled = run_tarvex({"nonsense"}, {{"NO_COLOR", ""}});
  EXPECT_EQ(styled.err.rfind("\x1b[1m\x1b[31merror:\x1b[0m ", 0), 0u) << styled.err;
  ProcessResult styled_help = run_tarvex({"help"}, {{"NO_COLOR", kUnset}});
  EXPECT_EQ(styled_help.out, help({"tarvex"}, true));
}

TEST(EndToEnd, LogFilter) {
  struct Case {
    std::string filter;
    std::string out;
  };
  // An empty filter drops every record. An unset, unparsable or non-UTF-8 filter, or an unknown
  // level, behaves as the default and shows info. A warn level, or a filter naming only another
  // target, hides the record; an explicit tarvex=info brings it back under a global error level.
  for (const Case& c : {
           Case{"", ""},  // set but empty: no record at all
           Case{kUnset, kStartingText},
           Case{"not a filter!", kStartingText},
           Case{"tarvex=loud", kStartingText},
           Case{"\xff", kStartingText},
           Case{"warn", ""},
           Case{"ipu_driver=debug", ""},  // disables the span and the front end's records
           Case{"error,tarvex=info", kStartingText},
       }) {
    ProcessResult r = run_tarvex(kFailing, {{"TARVEX_LOG", c.filter}});
    EXPECT_EQ(strip_timestamps(r.out), c.out) << "TARVEX_LOG='" << c.filter << "'";
    expect_failed_report(r);
  }
}

// Runs tarvex through the shell so that its standard output can be redirected.
ProcessResult run_redirected(const std::string& redirect, const std::vector<std::string>& args) {
  // exec replaces the shell with tarvex, so the redirect applies to tarvex's own descriptors and
  // the exit status is tarvex's. "$0" and "$@" pass the binary and its arguments without word
  // splitting.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, TARVEX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ProcessOptions options;
  // The environment is built from scratch: NO_COLOR=1 keeps the reports plain, and only PATH and
  // the sanitizer options are carried over.
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  options.environment = env;
  return testing_support::run_process(argv, options);
}

TEST(EndToEnd, UnwritableStandardOutputFails) {
  struct Case {
    std::string redirect;
    std::vector<std::string> args;
    std::string err;
  };
  // Writes to /dev/full fail with ENOSPC (errno 28), and ">&-" closes standard output, so writes
  // get EBADF (errno 9).
  const std::string full = "Error: No space left on device (os error 28)\n";
  const std::string closed = "Error: Bad file descriptor (os error 9)\n";
  for (const Case& c : {
           // The first record fails, and the procedure does not run.
           Case{">/dev/full", kFailing, full},
           Case{">/dev/full", {"encoder-reference"}, full},
           Case{">&-", kFailing, closed},
           Case{">&-", {"encoder-reference"}, closed},
           // Help and version that cannot be written are not a success either.
           Case{">/dev/full", {"--version"}, full},
           Case{">/dev/full", {"help", "load"}, full},
           Case{">&-", {"--help"}, closed},
       }) {
    ProcessResult r = run_redirected(c.redirect, c.args);
    EXPECT_EQ(r.err, c.err) << c.redirect << " " << c.args[0];
    EXPECT_EQ(r.status, 1) << c.redirect << " " << c.args[0];
  }
}

TEST(EndToEnd, UsageErrorWithClosedOutputStillExitsTwo) {
  // Even with standard output closed, a usage error keeps status 2, not the status 1 of a failed
  // write.
  ProcessResult r = run_redirected(">&-", {"exchange-plan", "x", "1", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("error: invalid value 'x' for '<SENDER>'")) << r.err;
}

TEST(EndToEnd, ErrorReportFollowsTheLastRecord) {
  // Both streams into one pipe: the report comes after every record, and nothing follows it.
  ProcessResult r = run_redirected("2>&1", {"exchange-plan", "0", "0", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(strip_timestamps(r.out),
            "TIMESTAMP  INFO command{command=\"exchange-plan\"}: starting command\n"
            "Error: exchange endpoints must be distinct\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
