/*
 * Tests the command-line parser against one fixed program, checking the outcome kind, output
 * stream, exit status and exact text for help, version, parsed values and usage errors. Parse
 * parses a vector of arguments against a single shared Command, with an injected environment map
 * and optional colour. run_matches digs out the chosen subcommand's matches. Error cases run as a
 * parameterised suite whose expected texts end in the shared usage trailers kRunUsage and
 * kTopUsage.
 */
#include "ipu-platform/cli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/param_names.hpp"

namespace cli = ipu::platform::cli;
using cli::Arg;
using Kind = cli::Outcome::Kind;

namespace {

// Value parser for --count: it accepts only non-empty ASCII digits, and its reject reason appears
// after the colon in the error message, so "-1" fails at '-' with "not a digit".
cli::Parsed<std::uint32_t> number(std::string_view text) {
  if (text.empty()) return cli::reject("empty");
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return cli::reject("not a digit");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// prog needs a subcommand and shows help when given no arguments. run has a required positional, a
// repeatable positional, a count defaulting to 3 with short -c, a repeatable tag, a hidden secret
// and a required home that PROG_HOME can supply. build has a last positional, and idle has no
// arguments.
cli::Command program() {
  cli::Command top("prog");
  top.version("1.2.3").about("A test program").subcommand_required().help_when_no_arguments();
  cli::Command run("run");
  run.arg(std::move(Arg::positional("input", "INPUT").required()));
  run.arg(std::move(Arg::positional("rest", "REST").multiple()));
  run.arg(std::move(Arg::option("count", "count", "COUNT").short_name('c').default_value("3").parser(
      cli::value_parser(&number))));
  run.arg(std::move(Arg::option("tag", "tag", "TAG").multiple()));
  run.arg(std::move(Arg::option("secret", "secret", "SECRET").hidden()));
  run.arg(std::move(Arg::option("home", "home", "HOME").required().env("PROG_HOME")));
  top.subcommand(std::move(run));
  cli::Command build("build");
  build.arg(std::move(Arg::positional("source", "SOURCE").required()));
  build.arg(std::move(Arg::option("output", "output", "OUTPUT").short_name('o')));
  build.arg(std::move(Arg::positional("flags", "FLAGS").last().multiple()));
  top.subcommand(std::move(build));
  top.subcommand(cli::Command("idle"));
  return top;
}

struct Parse {
  std::map<std::string, std::string> env;
  bool colour = false;

  cli::Outcome operator()(const std::vector<std::string>& args) const {
    // Built once and shared by every call, so it must not depend on this object's env or colour.
    static const cli::Command top = program();
    cli::Options options;
    options.colour = colour;
    // Answers lookups from env, giving nullopt for absent names so such arguments fall back to
    // their default or stay missing.
    options.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return cli::parse(top, args, options);
  }
};

// Fails the test unless parsing matched, but still returns empty matches when no subcommand was
// chosen, so callers can carry on without dereferencing null.
const cli::Matches& run_matches(const cli::Outcome& o) {
  EXPECT_EQ(o.kind, Kind::Matched) << o.text;
  static const cli::Matches none;
  return o.matches.subcommand() ? *o.matches.subcommand() : none;
}

// The help subcommand is listed after the declared ones, and -V appears because prog declares a
// version.
const std::string kTopHelp =
    "A test program\n"
    "\n"
    "Usage: prog <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  run\n"
    "  build\n"
    "  idle\n"
    "  help   Show this help or the help of the given subcommand\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help\n"
    "  -V, --version  Show the version\n";

// The hidden --secret is left out, the required --home appears in the usage line, and count's
// default and home's variable appear in brackets.
const std::string kRunHelp =
    "Usage: prog run [OPTIONS] --home <HOME> <INPUT> [REST]...\n"
    "\n"
    "Arguments:\n"
    "  <INPUT>\n"
    "  [REST]...\n"
    "\n"
    "Options:\n"
    "  -c, --count <COUNT>  [default: 3]\n"
    "      --tag <TAG>\n"
    "      --home <HOME>    [env: PROG_HOME]\n"
    "  -h, --help           Show this help\n";

// Help for no arguments is treated like an error: standard error and status 2. Requested help
// below goes to standard output with status 0.
TEST(CliHelp, NoArgumentsShowsHelpOnStandardError) {
  cli::Outcome o = Parse{}({});
  EXPECT_EQ(o.kind, Kind::Help);
  EXPECT_TRUE(o.to_stderr);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.text, kTopHelp);
}

TEST(CliHelp, RequestedHelpGoesToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    // A reference is fine because each Case refers to the namespace-scope help constants, which
    // outlive the loop.
    const std::string& text;
  };
  // "help help" and "help --help" both show the top help, and in the last case -h comes before the
  // unknown --bogus, so help is shown rather than an error.
  for (const Case& c : {Case{{"--help"}, kTopHelp}, Case{{"-h"}, kTopHelp}, Case{{"help"}, kTopHelp},
                        Case{{"help", "run"}, kRunHelp}, Case{{"help", "help"}, kTopHelp}, Case{{"help", "--help"}, kTopHelp}, Case{{"run", "--help"}, kRunHelp},
                        Case{{"run", "x", "-h", "--bogus"}, kRunHelp}}) {
    cli::Outcome o = Parse{}(c.args);
    EXPECT_EQ(o.kind, Kind::Help) << c.args[0];
    EXPECT_FALSE(o.to_stderr);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.text, c.text) << c.args.back();
  }
}

TEST(CliHelp, LastPositionalAndOptionalOption) {
  cli::Outcome o = Parse{}({"build", "--help"});
  EXPECT_EQ(o.text,
            "Usage: prog build [OPTIONS] <SOURCE> [-- <FLAGS>...]\n"
            "\n"
            "Arguments:\n"
            "  <SOURCE>\n"
            "  [FLAGS]...\n"
            "\n"
            "Options:\n"
            "  -o, --output <OUTPUT>\n"
            "  -h, --help             Show this help\n");
  // A command without arguments gets no [OPTIONS] in its usage line, though -h is still listed.
  EXPECT_EQ(Parse{}({"idle", "-h"}).text, "Usage: prog idle\n\nOptions:\n  -h, --help  Show this help\n");
}

TEST(CliHelp, VersionOnlyAtTopLevel) {
  for (const char* flag : {"--version", "-V"}) {
    cli::Outcome o = Parse{}({flag});
    EXPECT_EQ(o.kind, Kind::Version);
    EXPECT_EQ(o.text, "prog 1.2.3\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.to_stderr);
  }
  // Only the top command sets a version, so -V is an unknown option under idle.
  EXPECT_EQ(Parse{}({"idle", "--version"}).kind, Kind::UsageError);
  EXPECT_EQ(Parse{}({"idle", "-V"}).kind, Kind::UsageError);
}

TEST(CliHelp, ColourOnlyWhenAsked) {
  Parse coloured{.env = {}, .colour = true};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"run", "-h"}, {"nope"}, {"run", "x", "--bogus"}}) {
    // \x1b starts terminal colour codes: colour output must have one, plain output none, for help
    // and errors alike.
    EXPECT_NE(coloured(args).text.find('\x1b'), std::string::npos) << args[0];
    EXPECT_EQ(Parse{}(args).text.find('\x1b'), std::string::npos) << args[0];
  }
  // Version text stays plain even when colour is asked for.
  EXPECT_EQ(coloured({"--version"}).text, "prog 1.2.3\n");
}

TEST(CliValues, OptionForms) {
  // Every form must give the same matches: a value after a space or after =, a short option with
  // its value joined, separated or after =, and options before or after positionals.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "in", "--home", "h", "--count", "5"},
           {"run", "in", "--home=h", "--count=5"},
           {"run", "--count", "5", "--home", "h", "in"},
           {"run", "-c5", "in", "--home", "h"},
           {"run", "-c", "5", "in", "--home", "h"},
           {"run", "-c=5", "--home", "h", "in"},
       }) {
    cli::Outcome o = Parse{}(args);
    const cli::Matches& m = run_matches(o);
    EXPECT_EQ(m.get<std::uint32_t>("count"), 5u);
    EXPECT_EQ(m.source("count"), cli::Source::CommandLine);
    EXPECT_EQ(m.get<std::string>("input"), "in");
    EXPECT_EQ(m.get<std::string>("home"), "h");
    EXPECT_EQ(o.matches.subcommand_name(), "run");
    // path lists the command chain from the top name down to the matched subcommand.
    EXPECT_EQ(m.path(), (std::vector<std::string>{"prog", "run"}));
  }
}

TEST(CliValues, DefaultsEnvironmentAndLists) {
  // Positionals interleave with options: a fills input while b and c fill rest, and --tag= gives
  // an empty string rather than a missing value.
  cli::Outcome o = Parse{.env = {{"PROG_HOME", "/env"}}}({"run", "a", "b", "--tag", "x", "c", "--tag=", "--secret", "s"});
  const cli::Matches& m = run_matches(o);
  EXPECT_EQ(m.get<std::uint32_t>("count"), 3u);
  EXPECT_EQ(m.source("count"), cli::Source::Default);
  EXPECT_EQ(m.get<std::string>("home"), "/env");
  EXPECT_EQ(m.source("home"), cli::Source::Environment);
  EXPECT_EQ(m.get_many<std::string>("rest"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(m.get_many<std::string>("tag"), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(m.get_optional<std::string>("secret"), "s");
  // An undeclared name reads as absent through get_optional and get_many but throws from get.
  EXPECT_FALSE(m.get_optional<std::string>("nothing").has_value());
  EXPECT_TRUE(m.get_many<std::string>("nothing").empty());
  EXPECT_THROW(m.get<std::string>("nothing"), cli::UsageError);

  // The command line wins over the environment.
  cli::Outcome given = Parse{.env = {{"PROG_HOME", "/env"}}}({"run", "a", "--home", "/cli"});
  EXPECT_EQ(run_matches(given).get<std::string>("home"), "/cli");
}

TEST(CliValues, SeparatorMakesEverythingPositional) {
  // After --, even -c and a second -- are values: -c fills input, the rest go to rest, and count
  // keeps its default.
  cli::Outcome o = Parse{}({"run", "--home", "h", "--", "-c", "--x", "--"});
  const cli::Matches& m = run_matches(o);
  EXPECT_EQ(m.get<std::string>("input"), "-c");
  EXPECT_EQ(m.get_many<std::string>("rest"), (std::vector<std::string>{"--x", "--"}));
  EXPECT_EQ(m.get<std::uint32_t>("count"), 3u);

  // A lone "-" is a positional value.
  cli::Outcome dash = Parse{}({"run", "-", "--home", "h"});
  // A lone - is taken as a value, not as an option.
  EXPECT_EQ(run_matches(dash).get<std::string>("input"), "-");
}

TEST(CliValues, LastPositionalOnlyAfterSeparator) {
  cli::Outcome o = Parse{}({"build", "src", "-o", "out", "--", "-O2", "-g"});
  const cli::Matches& m = run_matches(o);
  EXPECT_EQ(m.get_many<std::string>("flags"), (std::vector<std::string>{"-O2", "-g"}));
  EXPECT_EQ(m.get<std::string>("output"), "out");
  cli::Outcome bare = Parse{}({"build", "src"});
  const cli::Matches& none = run_matches(bare);
  EXPECT_TRUE(none.get_many<std::string>("flags").empty());
  // Without --, an extra word is not taken by the last positional, and -O2 is an unknown option.
  EXPECT_EQ(Parse{}({"build", "src", "extra"}).kind, Kind::UsageError);
  EXPECT_EQ(Parse{}({"build", "src", "-O2"}).kind, Kind::UsageError);
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string text;
};

// Every case runs with PROG_HOME set, so a missing --home never adds to the expected message.
class CliErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CliErrors, ExactText) {
  cli::Outcome o = Parse{.env = {{"PROG_HOME", "/env"}}}(GetParam().args);
  EXPECT_EQ(o.kind, Kind::UsageError);
  EXPECT_TRUE(o.to_stderr);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.text, GetParam().text);
}

// Trailers that follow the error line: a blank line, the usage of the command where the error
// arose, another blank line and a pointer to that command's help.
const std::string kRunUsage =
    "\nUsage: prog run [OPTIONS] --home <HOME> <INPUT> [REST]...\n\nRun 'prog run --help' for more information.\n";
const std::string kTopUsage = "\nUsage: prog <COMMAND>\n\nRun 'prog --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Usage, CliErrors,
    ::testing::Values(
        ErrorCase{{"nope"}, "error: unknown subcommand 'nope'\n" + kTopUsage},
        ErrorCase{{"RUN"}, "error: unknown subcommand 'RUN'\n" + kTopUsage},
        ErrorCase{{"help", "nope"}, "error: unknown subcommand 'nope'\n" + kTopUsage},
        ErrorCase{{"--bogus"}, "error: unknown option '--bogus'\n" + kTopUsage},
        ErrorCase{{"--help=yes"}, "error: the option '--help' takes no value\n" + kTopUsage},
        ErrorCase{{"run", "x", "--bogus=1"},
                  "error: unknown option '--bogus'\n\n  tip: to pass '--bogus' as a value, put '--' before it\n" +
                      kRunUsage},
        ErrorCase{{"run", "x", "--count", "-1"},
                  "error: invalid value '-1' for '--count <COUNT>': not a digit\n" + kRunUsage},
        ErrorCase{{"run", "-1"},
                  "error: unknown option '-1'\n\n  tip: to pass '-1' as a value, put '--' before it\n" + kRunUsage},
        ErrorCase{{"run", "x", "--count=", "1"}, "error: invalid value '' for '--count <COUNT>': empty\n" + kRunUsage},
        ErrorCase{{"run", "x", "--count"}, "error: the option '--count <COUNT>' needs a value\n" + kRunUsage},
        ErrorCase{{"run", "x", "-c"}, "error: the option '--count <COUNT>' needs a value\n" + kRunUsage},
        ErrorCase{{"run", "x", "-c", "1", "--count", "2"},
                  "error: the argument '--count <COUNT>' cannot be given more than once\n" + kRunUsage},
        ErrorCase{{"run", "x", "--secret", "1", "--secret", "2"},
                  "error: the argument '--secret <SECRET>' cannot be given more than once\n" + kRunUsage},
        ErrorCase{{"run"}, "error: missing required argument '<INPUT>'\n" + kRunUsage},
        ErrorCase{{"run", "x", "--x\xff"}, "error: unknown option '--x\xef\xbf\xbd'\n\n  tip: to pass '--x\xef\xbf\xbd' as a value, put '--' before it\n" + kRunUsage},
        ErrorCase{{"idle", "surplus"},
                  "error: unexpected argument 'surplus'\n\nUsage: prog idle\n\nRun 'prog idle --help' for more "
                  "information.\n"},
        ErrorCase{{"build", "src", "extra"},
                  "error: unexpected argument 'extra'\n\n  tip: to pass 'extra' as FLAGS, put '--' before it\n\n"
                  "Usage: prog build [OPTIONS] <SOURCE> [-- <FLAGS>...]\n\nRun 'prog build --help' for more "
                  "information.\n"},
        // A word that would clear the screen or ring the bell is shown escaped.
        ErrorCase{{"run", "x", "--x\x1b[2J"},
                  "error: unknown option '--x\\u{1b}[2J'\n\n  tip: to pass '--x\\u{1b}[2J' as a value, put '--' "
                  "before it\n" + kRunUsage},
        ErrorCase{{"no\x07pe\r"}, "error: unknown subcommand 'no\\u{7}pe\\r'\n" + kTopUsage},
        // A word that spells an escape shows apart from the character it spells.
        ErrorCase{{"no\\u{7}pe"}, "error: unknown subcommand 'no\\\\u{7}pe'\n" + kTopUsage},
        ErrorCase{{"run", "x", "--count", "1\n2"},
                  "error: invalid value '1\\n2' for '--count <COUNT>': not a digit\n" + kRunUsage}),
    [](const auto& info) {
      // Test names come from the case index and the arguments joined by spaces.
      std::string args;
      for (const std::string& arg : info.param.args) args += arg + " ";
      return testing_support::indexed_name(info.index, args);
    });

TEST(CliErrors, MissingArgumentsAreListedTogether) {
  cli::Outcome o = Parse{}({"run"});
  // Without PROG_HOME both missing arguments share one message, <INPUT> before --home.
  EXPECT_EQ(o.text, "error: missing required arguments '<INPUT>', '--home <HOME>'\n" + kRunUsage);
}

TEST(CliErrors, InvalidEnvironmentValueNamesTheArgument) {
  cli::Command top("p");
  top.arg(std::move(Arg::option("n", "n", "N").env("P_N").parser(cli::value_parser(&number))));
  cli::Options options;
  // Every lookup returns "x", so P_N supplies an invalid value, reported like a command-line one
  // under the usage of p.
  options.environment = [](std::string_view) -> std::optional<std::string> { return "x"; };
  cli::Outcome o = cli::parse(top, {}, options);
  EXPECT_EQ(o.text, "error: invalid value 'x' for '--n <N>': not a digit\n\nUsage: p [OPTIONS]\n\nRun 'p --help' for more information.\n");
}

// Text after the help closes the help of its own command only, after a blank line.
TEST(CliHelp, AfterHelpClosesItsCommandsHelp) {
  cli::Command top = program();
  // after_help on the top command must leave run's help unchanged, as the next check shows.
  top.after_help("PROG_LOG sets the filter, for example:\n  PROG_LOG=debug prog run");
  EXPECT_EQ(cli::render_help(top, {"prog"}, false),
            kTopHelp + "\nPROG_LOG sets the filter, for example:\n  PROG_LOG=debug prog run\n");
  EXPECT_EQ(cli::render_help(top, {"prog", "run"}, false), cli::render_help(program(), {"prog", "run"}, false));
}

TEST(CliErrors, FormattedAfterParsing) {
  // format_usage_error renders an error found after parsing in the same layout, given the command
  // path.
  EXPECT_EQ(cli::format_usage_error(program(), {"prog", "run"}, "the following required argument was not provided: x",
                                    false),
            "error: the following required argument was not provided: x\n" + kRunUsage);
  EXPECT_EQ(cli::render_help(program(), {"prog"}, false), kTopHelp);
}

TEST(CliErrors, SubcommandRequiredWhenOnlyOptionsGiven) {
  cli::Command top("p");
  top.subcommand_required().subcommand(cli::Command("a"));
  top.arg(Arg::option("x", "x", "X"));
  // An empty Options is passed, so this parse has no environment or colour set.
  cli::Outcome o = cli::parse(top, {"--x", "1"}, {});
  // Given only an option, the missing subcommand is reported, and [OPTIONS] shows because p
  // declares --x.
  EXPECT_EQ(o.text,
            "error: a subcommand is required but one was not provided\n\nUsage: p [OPTIONS] <COMMAND>\n\nRun 'p "
            "--help' for more information.\n");
}

}  // namespace
