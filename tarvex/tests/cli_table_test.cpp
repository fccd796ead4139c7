/*
 * Exercises the command-line parser through `parse_command_line`, which returns a `CommandLine`
 * holding either the parsed `arguments` or the text to print, the stream it goes to and an exit
 * status. `parsed<T>` pulls one subcommand's struct out of the `arguments->command.value` variant
 * so it can be compared whole, and `usage_error` checks the failure shape (no arguments, stderr,
 * status 2) before returning the reason line. The tests cover each subcommand's fields and
 * defaults, its usage errors, the top-level help and version output, and the per-command help. The
 * last test builds hand-made tables to reach errors that only `extract_arguments` raises.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvex/cli.hpp"
#include "tarvex/values.hpp"

namespace {

using namespace tarvex;
namespace cli = ipu::platform::cli;
using Args = std::vector<std::string>;

CommandLine parse(const Args& args, const char* sdk = nullptr) { return parse_command_line(args, sdk, false); }

// Records a non-fatal failure and returns a default-constructed `T` when parsing fails or yields
// another subcommand, so the caller's `EXPECT_EQ` also fails but the test goes on; `T` must
// therefore be default-constructible.
template <class T>
T parsed(const Args& args, const char* sdk = nullptr) {
  CommandLine line = parse(args, sdk);
  if (!line.arguments) {
    ADD_FAILURE() << "not parsed: " << line.text;
    return T{};
  }
  // `get_if` yields null when the variant holds a different subcommand's struct; the failure
  // message then names the subcommand that was parsed.
  const T* value = std::get_if<T>(&line.arguments->command.value);
  if (value == nullptr) {
    ADD_FAILURE() << "parsed as " << line.arguments->command.name();
    return T{};
  }
  return *value;
}

// The first line of a usage error, which holds its reason.
std::string usage_error(const Args& args, const char* sdk = nullptr) {
  // When the text has no newline, `find` returns npos and `substr` keeps the whole text.
  CommandLine line = parse(args, sdk);
  EXPECT_FALSE(line.arguments.has_value()) << args[0];
  EXPECT_TRUE(line.to_stderr);
  EXPECT_EQ(line.status, 2);
  return line.text.substr(0, line.text.find('\n'));
}

// Fields in order: source, output, optional name, sdk, and the flags passed through.
TEST(CommandTable, KernelCompile) {
  EXPECT_EQ(parsed<KernelCompile>({"kernel-compile", "k.cpp", "out", "--sdk", "/sdk"}),
            (KernelCompile{"k.cpp", "out", std::nullopt, "/sdk", {}}));
  // Options may come before the positionals, `--sdk=/sdk` is the same as `--sdk /sdk`, and every
  // word after "--" is kept in order as a flag.
  EXPECT_EQ(parsed<KernelCompile>({"kernel-compile", "--name", "n", "k.cpp", "out", "--sdk=/sdk", "--", "-O2", "-g"}),
            (KernelCompile{"k.cpp", "out", "n", "/sdk", {"-O2", "-g"}}));
  // The environment stands in for --sdk; the command line wins over it.
  EXPECT_EQ(parsed<KernelCompile>({"kernel-compile", "k.cpp", "out"}, "/opt/sdk").sdk, "/opt/sdk");
  EXPECT_EQ(parsed<KernelCompile>({"kernel-compile", "k.cpp", "out", "--sdk", "/cli"}, "/opt/sdk").sdk, "/cli");

  // With no environment value (null) and no `--sdk`, the option counts as missing.
  EXPECT_EQ(usage_error({"kernel-compile", "k.cpp", "out"}), "error: missing required argument '--sdk <SDK>'");
  // An empty environment value is not treated as absent: it goes through the same path check as a
  // command-line value and is refused.
  EXPECT_EQ(usage_error({"kernel-compile", "k.cpp", "out"}, ""),
            "error: invalid value '' for '--sdk <SDK>': a path must not be empty");
  // Flags are taken only after "--".
  EXPECT_EQ(usage_error({"kernel-compile", "k.cpp", "out", "-O2"}, "/sdk"), "error: unknown option '-O2'");
  // A word without a dash after both positionals counts as an extra positional, not a flag.
  EXPECT_EQ(usage_error({"kernel-compile", "k.cpp", "out", "O2"}, "/sdk"), "error: unexpected argument 'O2'");
  EXPECT_EQ(usage_error({"kernel-compile", "", "out"}, "/sdk"),
            "error: invalid value '' for '<SOURCE>': a path must not be empty");
  // The byte 0xff is not valid UTF-8; the message shows it as the replacement character U+FFFD,
  // whose UTF-8 form is EF BF BD.
  EXPECT_EQ(usage_error({"kernel-compile", "k.cpp", "out", "--name", "\xff"}, "/sdk"),
            "error: invalid value '\xef\xbf\xbd' for '--name <NAME>': invalid UTF-8 was found");
}

TEST(CommandTable, ObjectCommands) {
  // `object-inspect` takes exactly one object: zero or two are both usage errors.
  EXPECT_EQ(parsed<ObjectInspect>({"object-inspect", "a.o"}), (ObjectInspect{"a.o"}));
  EXPECT_EQ(usage_error({"object-inspect"}), "error: missing required argument '<OBJECT>'");
  EXPECT_EQ(usage_error({"object-inspect", "a.o", "b.o"}), "error: unexpected argument 'b.o'");

  // Fields in order: objects, output, base, entry, symbols; base defaults to 0x4c000 and the
  // symbol list starts empty.
  EXPECT_EQ(parsed<ObjectLink>({"object-link", "a.o", "b.o", "-o", "t.bin", "--entry", "main"}),
            (ObjectLink{{"a.o", "b.o"}, "t.bin", 0x4c000, "main", {}}));
  // Shows the short option glued to its value (`-ot.bin`), a decimal base (311296 is 0x4c000),
  // repeated `--symbol` kept in order, "+7" read as 7, and objects collected from both sides of
  // the options.
  ObjectLink link = parsed<ObjectLink>({"object-link", "--symbol", "main=0x4c010", "a.o", "-ot.bin", "--base",
                                        "311296", "--entry=main", "--symbol", "x=+7", "c.o"});
  EXPECT_EQ(link, (ObjectLink{{"a.o", "c.o"}, "t.bin", 0x4c000, "main", {{"main", 0x4c010}, {"x", 7}}}));
  // Lowercase "0x" selects hex for `--base`, unlike the decimal-only values further down.
  EXPECT_EQ(parsed<ObjectLink>({"object-link", "a.o", "-o", "t", "--entry", "m", "--base", "0x4c000"}).base, 0x4c000u);

  // Each case is appended to an otherwise valid command, so only `extra` decides the error.
  struct Case {
    Args extra;
    const char* reason;
  };
  for (const Case& c : {
           // Only a lowercase "0x" prefix is taken as hex, and "0x" with no digits counts as an
           // empty number.
           Case{{"--base", "0X10"}, "error: invalid value '0X10' for '--base <BASE>': invalid digit found in string"},
           Case{{"--base", "0x"}, "error: invalid value '0x' for '--base <BASE>': cannot parse integer from empty string"},
           Case{{"--base="}, "error: invalid value '' for '--base <BASE>': cannot parse integer from empty string"},
           Case{{"--symbol", "main"}, "error: invalid value 'main' for '--symbol <SYMBOL>': expected NAME=VALUE"},
           Case{{"--symbol", "=5"}, "error: invalid value '=5' for '--symbol <SYMBOL>': symbol name is empty"},
           Case{{"--symbol", "a=b=c"},
                "error: invalid value 'a=b=c' for '--symbol <SYMBOL>': invalid digit found in string"},
           Case{{"--base", "1", "--base", "2"}, "error: the argument '--base <BASE>' cannot be given more than once"},
           // A symbol name is text: it must be UTF-8 like --entry.
           Case{{"--symbol", "ma\xffin=1"},
                "error: invalid value 'ma\xef\xbf\xbdin=1' for '--symbol <SYMBOL>': invalid UTF-8 was found"},
           Case{{"--symbol", "\xed\xa0\x80=0x10"},
                "error: invalid value '\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd=0x10' for '--symbol <SYMBOL>': "
                "invalid UTF-8 was found"},
       }) {
    // A complete, valid `object-link` command line that each case extends.
    Args args{"object-link", "a.o", "-o", "t", "--entry", "m"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(usage_error(args), c.reason);
  }
  // The objects positional needs at least one value.
  EXPECT_EQ(usage_error({"object-link", "-o", "t", "--entry", "m"}), "error: missing required argument '<OBJECTS>...'");
  // When several required options are missing, one message names all of them, in table order.
  EXPECT_EQ(usage_error({"object-link", "a.o"}),
            "error: missing required arguments '--output <OUTPUT>', '--entry <ENTRY>'");
}

TEST(CommandTable, ExchangePlan) {
  // Fields: sender, receiver, count, optional output path.
  EXPECT_EQ(parsed<ExchangePlan>({"exchange-plan", "0", "1", "4"}), (ExchangePlan{0, 1, 4, std::nullopt}));
  // These are the largest accepted values: 65535 for sender and receiver, 4294967295 for count; a
  // leading "+" is allowed.
  EXPECT_EQ(parsed<ExchangePlan>({"exchange-plan", "65535", "+2", "4294967295", "-o", "p.txt"}),
            (ExchangePlan{65535, 2, 4294967295u, Path("p.txt")}));
  // Positionals here are decimal only, so "0x10" fails on its digits.
  EXPECT_EQ(usage_error({"exchange-plan", "0x10", "1", "4"}),
            "error: invalid value '0x10' for '<SENDER>': invalid digit found in string");
  // One past each largest value is refused as out of range, not as a bad digit.
  EXPECT_EQ(usage_error({"exchange-plan", "0", "65536", "4"}),
            "error: invalid value '65536' for '<RECEIVER>': number too large to fit in target type");
  EXPECT_EQ(usage_error({"exchange-plan", "0", "1", "4294967296"}),
            "error: invalid value '4294967296' for '<COUNT>': number too large to fit in target type");
  EXPECT_EQ(usage_error({"exchange-plan", "0", "1"}), "error: missing required argument '<COUNT>'");
  EXPECT_EQ(usage_error({"exchange-plan", "0", "1", "4", "5"}), "error: unexpected argument '5'");
  // A negative number looks like an option; after "--" the value parser refuses it.
  EXPECT_EQ(usage_error({"exchange-plan", "-1", "1", "4"}), "error: unknown option '-1'");
  // After "--", "-1" is taken as the sender's value, and the unsigned parser refuses the minus
  // sign as a digit.
  EXPECT_EQ(usage_error({"exchange-plan", "--", "-1", "1", "4"}),
            "error: invalid value '-1' for '<SENDER>': invalid digit found in string");

  // The full text is the reason, a blank line, the subcommand's usage line, a blank line and a
  // pointer to its help.
  CommandLine line = parse({"exchange-plan", "0x10", "1", "4"});
  EXPECT_EQ(line.text,
            "error: invalid value '0x10' for '<SENDER>': invalid digit found in string\n\n"
            "Usage: tarvex exchange-plan [OPTIONS] <SENDER> <RECEIVER> <COUNT>\n\n"
            "Run 'tarvex exchange-plan --help' for more information.\n");
}

TEST(CommandTable, EncoderCommands) {
  // `--tiles` defaults to 64.
  EXPECT_EQ(parsed<EncoderPlan>({"encoder-plan", "-o", "plan.json"}), (EncoderPlan{"plan.json", 64}));
  EXPECT_EQ(parsed<EncoderPlan>({"encoder-plan", "--output", "p", "--tiles", "1472"}), (EncoderPlan{"p", 1472}));
  // A dashed word right after an option that takes a value is read as that value, so "-1" reaches
  // the number parser instead of being called an unknown option.
  EXPECT_EQ(usage_error({"encoder-plan", "-o", "p", "--tiles", "-1"}),
            "error: invalid value '-1' for '--tiles <TILES>': invalid digit found in string");
  EXPECT_EQ(usage_error({"encoder-plan"}), "error: missing required argument '--output <OUTPUT>'");
  // `encoder-reference` takes no arguments at all.
  EXPECT_EQ(parsed<EncoderReference>({"encoder-reference"}), EncoderReference{});
  EXPECT_EQ(usage_error({"encoder-reference", "x"}), "error: unexpected argument 'x'");
}

TEST(CommandTable, PackageCommands) {
  EXPECT_EQ(parsed<PackageInspect>({"package-inspect", "app.pkg"}), (PackageInspect{"app.pkg"}));
  // Fields: package, physical tile, output.
  EXPECT_EQ(parsed<PackageExtractTile>({"package-extract-tile", "app.pkg", "7", "-o", "t7.bin"}),
            (PackageExtractTile{"app.pkg", 7, "t7.bin"}));
  EXPECT_EQ(usage_error({"package-extract-tile", "app.pkg", "-o", "t"}),
            "error: missing required argument '<PHYSICAL_TILE>'");
  EXPECT_EQ(parsed<PackageImportIpuimg>({"package-import-ipuimg", "a.ipuimg", "m.txt", "--output", "a.pkg"}),
            (PackageImportIpuimg{"a.ipuimg", "m.txt", "a.pkg"}));
  // `--external-syncs` defaults to 1 and, like most numbers here, is decimal only.
  EXPECT_EQ(parsed<PackageElfDirectory>({"package-elf-directory", "elfs", "-o", "a.pkg"}),
            (PackageElfDirectory{"elfs", "a.pkg", 1}));
  EXPECT_EQ(parsed<PackageElfDirectory>({"package-elf-directory", "elfs", "-o", "a.pkg", "--external-syncs", "3"})
                .external_syncs,
            3u);
  EXPECT_EQ(usage_error({"package-elf-directory", "elfs", "-o", "a.pkg", "--external-syncs", "0x3"}),
            "error: invalid value '0x3' for '--external-syncs <EXTERNAL_SYNCS>': invalid digit found in string");
}

TEST(CommandTable, DeviceCommands) {
  // `--device` defaults to /dev/ipu0 for every device command.
  EXPECT_EQ(parsed<DeviceProbe>({"device-probe"}), (DeviceProbe{"/dev/ipu0"}));
  EXPECT_EQ(parsed<DeviceProbe>({"device-probe", "--device", "/dev/ipu1"}), (DeviceProbe{"/dev/ipu1"}));

  // Fields: package, bootloader, configuration, final mark (default 0), optional entry,
  // break-on-sync tiles, device.
  EXPECT_EQ(parsed<Load>({"load", "a.pkg", "boot.elf", "cfg.bin"}),
            (Load{"a.pkg", "boot.elf", "cfg.bin", 0, std::nullopt, {}, "/dev/ipu0"}));
  // Options are interleaved with the positionals, and repeated `--break-on-sync-tile` values are
  // kept in order whether given as "3" or "=5".
  EXPECT_EQ(parsed<Load>({"load", "a.pkg", "--break-on-sync-tile", "3", "boot.elf", "--final-mark", "9", "cfg.bin",
                          "--break-on-sync-tile=5", "--entry", "main", "--device", "/dev/ipu2"}),
            (Load{"a.pkg", "boot.elf", "cfg.bin", 9, "main", {3, 5}, "/dev/ipu2"}));
  EXPECT_EQ(usage_error({"load", "a", "b", "c", "--entry", "x", "--entry", "y"}),
            "error: the argument '--entry <ENTRY>' cannot be given more than once");
  EXPECT_EQ(usage_error({"load", "a", "b"}), "error: missing required argument '<CONFIGURATION>'");
  // The break tile has a narrower range than 70000.
  EXPECT_EQ(usage_error({"load", "a", "b", "c", "--break-on-sync-tile", "70000"}),
            "error: invalid value '70000' for '--break-on-sync-tile <BREAK_ON_SYNC_TILE>': number too large to fit "
            "in target type");

  // Slices keep the order given, {1, 0}, and are not sorted.
  EXPECT_EQ(parsed<RunDiagnostic>({"run-diagnostic", "a", "b", "c", "result", "--slice", "1", "--slice", "0"}),
            (RunDiagnostic{"a", "b", "c", "result", {1, 0}, {}, "/dev/ipu0"}));
  EXPECT_EQ(usage_error({"run-diagnostic", "a", "b", "c"}), "error: missing required argument '<BINDING>'");

  // Defaults: page size 4096, page offset 0x40, size 4, no entry.
  EXPECT_EQ(parsed<RunOutput>({"run-output", "a", "b", "c", "-o", "out.bin"}),
            (RunOutput{"a", "b", "c", "out.bin", 4096, 0x40, 4, std::nullopt, "/dev/ipu0"}));
  // `--page-offset` accepts hex ("0xFF" becomes 255) and `--size` accepts a leading "+".
  RunOutput run = parsed<RunOutput>({"run-output", "a", "b", "c", "-o", "out", "--page-offset", "0xFF", "--size",
                                     "+8", "--page-size", "65536", "--entry", "e"});
  EXPECT_EQ(run, (RunOutput{"a", "b", "c", "out", 65536, 255, 8, "e", "/dev/ipu0"}));
  EXPECT_EQ(parsed<RunOutput>({"run-output", "a", "b", "c", "-o", "out", "--page-offset", "+8"}).page_offset, 8u);
  // 4294967296 does not fit the page offset.
  EXPECT_EQ(usage_error({"run-output", "a", "b", "c", "-o", "out", "--page-offset", "4294967296"}),
            "error: invalid value '4294967296' for '--page-offset <PAGE_OFFSET>': number too large to fit in target "
            "type");
  // Unlike `--page-offset`, `--size` refuses hex.
  EXPECT_EQ(usage_error({"run-output", "a", "b", "c", "-o", "out", "--size", "0x4"}),
            "error: invalid value '0x4' for '--size <SIZE>': invalid digit found in string");
}

TEST(CommandTable, HostRun) {
  // Fields: package, bootloader, configuration, device, inputs, outputs, calls.
  EXPECT_EQ(parsed<HostRun>({"host-run", "a", "b", "c", "call"}), (HostRun{"a", "b", "c", "/dev/ipu0", {}, {}, {"call"}}));
  // An input splits at its first "=", so "x=in.bin=2" names x with the path "in.bin=2". Calls f
  // and g are gathered from both sides of the options, and inputs keep their given order.
  HostRun run = parsed<HostRun>({"host-run", "--input", "x=in.bin=2", "a", "b", "c", "f", "--output", "f=out",
                                 "g", "--input", "y=i"});
  EXPECT_EQ(run, (HostRun{"a", "b", "c", "/dev/ipu0", {{"x", "in.bin=2"}, {"y", "i"}}, {{"f", "out"}}, {"f", "g"}}));
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c"}), "error: missing required argument '<CALLS>...'");
  // `-o` is no short form of `--output` for `host-run`.
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c", "f", "-o", "f=out"}), "error: unknown option '-o'");
  // Inputs need both a name and a path. Outputs have their own message, which only asks for "=".
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c", "f", "--input", "x="}),
            "error: invalid value 'x=' for '--input <INPUT>': expected non-empty NAME=PATH");
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c", "f", "--input", "=in.bin"}),
            "error: invalid value '=in.bin' for '--input <INPUT>': expected non-empty NAME=PATH");
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c", "f", "--output", "x"}),
            "error: invalid value 'x' for '--output <OUTPUT>': expected NAME=PATH");
  // The call name is text like every other; the path after "=" stays a path of any bytes.
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c", "f", "--input", "f\xff=in.bin"}),
            "error: invalid value 'f\xef\xbf\xbd=in.bin' for '--input <INPUT>': invalid UTF-8 was found");
  EXPECT_EQ(usage_error({"host-run", "a", "b", "c", "f", "--output", "\xc3=out"}),
            "error: invalid value '\xef\xbf\xbd=out' for '--output <OUTPUT>': invalid UTF-8 was found");
  // Path bytes that are not valid UTF-8 come through unchanged once the name before "=" is valid.
  EXPECT_EQ(parsed<HostRun>({"host-run", "a", "b", "c", "f", "--input", "f=in\xff", "--output", "f=\xffout"}),
            (HostRun{"a", "b", "c", "/dev/ipu0", {{"f", "in\xff"}}, {{"f", "\xffout"}}, {"f"}}));
}

TEST(CommandTable, TopLevel) {
  // With no arguments at all, the full top-level help goes to stderr with status 2, identical to
  // rendering the command table directly.
  CommandLine none = parse({});
  EXPECT_FALSE(none.arguments);
  EXPECT_TRUE(none.to_stderr);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.text, cli::render_help(command_table(), {"tarvex"}, false));
  EXPECT_EQ(none.text.substr(0, none.text.find("\n\n")), "Independent IPU compiler and runtime");
  // The help closes with the log filter's variable and an example.
  EXPECT_TRUE(none.text.ends_with(
      "\n\nTARVEX_LOG sets the log filter: LEVEL, TARGET or TARGET=LEVEL, comma-separated (default: info).\n"
      "For example, TARVEX_LOG=ipu_driver=debug,info adds the device runtime's debug records.\n"))
      << none.text;

  // `--version` is the only success case here that prints to stdout.
  CommandLine version = parse({"--version"});
  EXPECT_EQ(version.text, "tarvex 0.1.0\n");
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.to_stderr);

  EXPECT_EQ(usage_error({"package"}), "error: unknown subcommand 'package'");
  // `--version` and `-V` exist only at the top level.
  EXPECT_EQ(usage_error({"load", "--version"}), "error: unknown option '--version'");
  EXPECT_EQ(usage_error({"device-probe", "-V"}), "error: unknown option '-V'");

  // Every subcommand is listed in the help, in table order; `help` comes last.
  std::string help = parse({"--help"}).text;
  // `at` moves past each match, so a subcommand listed out of order is not found after its
  // predecessor. The "\n  " prefix matches the indented list of subcommand names.
  std::size_t at = 0;
  for (const char* name : {"kernel-compile", "object-inspect", "object-link", "exchange-plan", "encoder-plan",
                           "encoder-reference", "package-inspect", "package-extract-tile", "package-import-ipuimg",
                           "package-elf-directory", "device-probe", "load", "run-diagnostic", "run-output",
                           "host-run", "help"}) {
    std::size_t found = help.find("\n  " + std::string(name), at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
}

TEST(CommandTable, HiddenOptionIsLeftOutOfHelp) {
  // `--break-on-sync-tile` parses for these commands, as the load test shows, but never appears in
  // their help.
  for (const char* name : {"load", "run-diagnostic"}) {
    CommandLine help = parse({"help", name});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.text.find("break-on-sync-tile"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find("--device <DEVICE>"), std::string::npos);
  }
  // `help load` and `load --help` print the same text.
  EXPECT_EQ(parse({"help", "load"}).text, parse({"load", "--help"}).text);
}

TEST(CommandTable, DefaultsAndValueNamesInHelp) {
  // Defaults are shown as written in the table, so the page offset reads 0x40 rather than 64; an
  // option with no default and no help shows only its value name.
  std::string help = parse({"run-output", "-h"}).text;
  EXPECT_EQ(help,
            "Usage: tarvex run-output [OPTIONS] --output <OUTPUT> <PACKAGE> <BOOTLOADER> <CONFIGURATION>\n"
            "\n"
            "Arguments:\n"
            "  <PACKAGE>\n"
            "  <BOOTLOADER>\n"
            "  <CONFIGURATION>\n"
            "\n"
            "Options:\n"
            "  -o, --output <OUTPUT>\n"
            "      --page-size <PAGE_SIZE>      [default: 4096]\n"
            "      --page-offset <PAGE_OFFSET>  [default: 0x40]\n"
            "      --size <SIZE>                [default: 4]\n"
            "      --entry <ENTRY>\n"
            "      --device <DEVICE>            [default: /dev/ipu0]\n"
            "  -h, --help                       Show this help\n");
}

// What extraction reports when the parser's table and the program's disagree.
TEST(Extraction, Failures) {
  // The hand-made tables satisfy the parser, which is checked first as Matched, but not the
  // program's extraction. The lambda returns the `UsageError` text, or "no error" if extraction
  // succeeds.
  auto extract_error = [](const cli::Command& top, const Args& args) -> std::string {
    cli::Outcome outcome = cli::parse(top, args, {});
    EXPECT_EQ(outcome.kind, cli::Outcome::Kind::Matched) << outcome.text;
    try {
      extract_arguments(outcome.matches);
    } catch (const cli::UsageError& e) {
      return e.what();
    }
    return "no error";
  };
  // A top-level command with no subcommands matches an empty command line, but extraction still
  // requires one.
  EXPECT_EQ(extract_error(cli::Command("tarvex"), {}), "a subcommand is required but one was not provided");
  cli::Command unknown("tarvex");
  unknown.subcommand(cli::Command("bogus"));
  EXPECT_EQ(extract_error(unknown, {"bogus"}), "the subcommand 'bogus' wasn't recognized");
  // This table's `package-extract-tile` declares only the package positional, so extraction finds
  // the physical tile absent.
  cli::Command partial("tarvex");
  partial.subcommand(std::move(cli::Command("package-extract-tile")
                                   .arg(cli::Arg::positional("package", "PACKAGE").parser(cli::value_parser(&parse_path)))));
  EXPECT_EQ(extract_error(partial, {"package-extract-tile", "a.pkg"}),
            "the following required argument was not provided: physical_tile");
}

}  // namespace
