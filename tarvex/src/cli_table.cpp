/*
 * Builds the argument table for every subcommand and turns a match of it into the Command variant.
 * parse_arguments copies argv past the program name and hands it to parse_command_line, which runs
 * the generic parser against one table built on first use, then has extract_arguments read each
 * subcommand's values by id into its struct. Help, version and usage errors come back as text with
 * a stream and a status instead; parse_arguments writes that text and exits the process, so it
 * returns only with arguments. Each id given in command_table must be read by extract_arguments
 * with the type its parser produces.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ipu-platform/error.hpp"
#include "ipu-platform/io_wait.hpp"
#include "tarvex/cli.hpp"
#include "tarvex/values.hpp"

namespace tarvex {

namespace cli = ipu::platform::cli;

namespace {

using cli::Arg;
using cli::value_parser;

// Built on the first call and shared by every path argument; the reference stays valid for the
// rest of the program.
const cli::ValueParser& path_value() {
  static const cli::ValueParser p = value_parser(&parse_path);
  return p;
}
const cli::ValueParser& text_value() {
  static const cli::ValueParser p = value_parser(&parse_text);
  return p;
}

// Every argument made by these helpers takes its values through `parser`, so a refused value
// becomes a usage error carrying that parser's message.
Arg positional(std::string id, std::string value_name, const cli::ValueParser& parser) {
  return std::move(Arg::positional(std::move(id), std::move(value_name)).parser(parser));
}
Arg option(std::string id, std::string long_name, std::string value_name, const cli::ValueParser& parser) {
  return std::move(Arg::option(std::move(id), std::move(long_name), std::move(value_name)).parser(parser));
}
// The default means extract_arguments can read "device" with one<std::string> even when the option
// is not given.
Arg device_option() {
  return std::move(option("device", "device", "DEVICE", text_value()).default_value(std::string(kDefaultDevice)));
}
// A single required path, given as -o or --output.
Arg output_option() { return std::move(option("output", "output", "OUTPUT", path_value()).short_name('o').required()); }
// May be repeated, each value a decimal u16, and extract_arguments reads the whole list with
// get_many; it is left out of the help text.
Arg break_on_sync_tile() {
  return std::move(option("break_on_sync_tile", "break-on-sync-tile", "BREAK_ON_SYNC_TILE",
                          value_parser(&parse_decimal_u16))
                       .multiple()
                       .hidden());
}
// PACKAGE BOOTLOADER CONFIGURATION, shared by the device runs.
cli::Command device_run(std::string name) {
  // The three paths are positionals in this order; a subcommand built from this adds its own
  // arguments after them, so host-run's CALLS comes after CONFIGURATION.
  cli::Command c(std::move(name));
  c.arg(std::move(positional("package", "PACKAGE", path_value()).required()));
  c.arg(std::move(positional("bootloader", "BOOTLOADER", path_value()).required()));
  c.arg(std::move(positional("configuration", "CONFIGURATION", path_value()).required()));
  return c;
}

// Reads the single value of `id` as T. It is used only for arguments that are required or have a
// default, so that a value is there to read.
template <class T>
T one(const cli::Matches& m, std::string_view id) {
  return m.get<T>(id);
}

}  // namespace

cli::Command command_table() {
  // Each parser is made once per table and given to every argument of that kind below.
  const cli::ValueParser u16 = value_parser(&parse_decimal_u16);
  const cli::ValueParser u32 = value_parser(&parse_decimal_u32);
  const cli::ValueParser size = value_parser(&parse_decimal_size);
  const cli::ValueParser hex_u32 = value_parser(&parse_u32);

  cli::Command top("tarvex");
  top.version("0.1.0").about("Independent IPU compiler and runtime").subcommand_required().help_when_no_arguments();
  top.after_help(
      "TARVEX_LOG sets the log filter: LEVEL, TARGET or TARGET=LEVEL, comma-separated (default: info).\n"
      "For example, TARVEX_LOG=ipu_driver=debug,info adds the device runtime's debug records.");

  {
    cli::Command c("kernel-compile");
    c.arg(std::move(positional("source", "SOURCE", path_value()).required()));
    c.arg(std::move(positional("output_directory", "OUTPUT_DIRECTORY", path_value()).required()));
    c.arg(option("name", "name", "NAME", text_value()));
    // Required, but it can be filled from IPU_SDK_ENABLED. parse_command_line's environment lookup
    // answers that name only, with the value passed to parse_arguments.
    c.arg(std::move(option("sdk", "sdk", "SDK", path_value()).required().env("IPU_SDK_ENABLED")));
    // Takes all remaining values as a list. Because it is not required, the list may be empty.
    c.arg(std::move(positional("flags", "FLAGS", text_value()).last().multiple()));
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("object-inspect");
    c.arg(std::move(positional("object", "OBJECT", path_value()).required()));
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("object-link");
    // Required and repeatable. extract_arguments still refuses an empty list with the same usage
    // message.
    c.arg(std::move(positional("objects", "OBJECTS", path_value()).required().multiple()));
    c.arg(output_option());
    // The default is text and goes through parse_u32 like a typed value, so it must use the
    // lower-case "0x" form that parse_u32 accepts; a base of 4096 would be written "0x1000".
    c.arg(std::move(option("base", "base", "BASE", hex_u32).default_value(fmt::format("0x{:x}", kDefaultLinkBase))));
    c.arg(std::move(option("entry", "entry", "ENTRY", text_value()).required()));
    c.arg(std::move(option("symbol", "symbol", "SYMBOL", value_parser(&parse_symbol)).multiple()));
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("exchange-plan");
    c.arg(std::move(positional("sender", "SENDER", u16).required()));
    c.arg(std::move(positional("receiver", "RECEIVER", u16).required()));
    c.arg(std::move(positional("count", "COUNT", u32).required()));
    // Unlike output_option this one is optional and is read with get_optional, so the plan can go
    // to standard output.
    c.arg(std::move(option("output", "output", "OUTPUT", path_value()).short_name('o')));
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("encoder-plan");
    c.arg(output_option());
    // Decimal text from to_string, parsed by the u16 parser like a typed value.
    c.arg(std::move(option("tiles", "tiles", "TILES", u16).default_value(std::to_string(kDefaultEncoderTiles))));
    top.subcommand(std::move(c));
  }
  // Takes no arguments of its own.
  top.subcommand(cli::Command("encoder-reference"));
  {
    cli::Command c("package-inspect");
    c.arg(std::move(positional("package", "PACKAGE", path_value()).required()));
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("package-extract-tile");
    c.arg(std::move(positional("package", "PACKAGE", path_value()).required()));
    c.arg(std::move(positional("physical_tile", "PHYSICAL_TILE", u32).required()));
    c.arg(output_option());
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("package-import-ipuimg");
    c.arg(std::move(positional("image", "IMAGE", path_value()).required()));
    c.arg(std::move(positional("manifest", "MANIFEST", path_value()).required()));
    c.arg(output_option());
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("package-elf-directory");
    c.arg(std::move(positional("directory", "DIRECTORY", path_value()).required()));
    c.arg(output_option());
    c.arg(std::move(option("external_syncs", "external-syncs", "EXTERNAL_SYNCS", u32)
                        .default_value(std::to_string(kDefaultExternalSyncs))));
    top.subcommand(std::move(c));
  }
  {
    cli::Command c("device-probe");
    c.arg(device_option());
    top.subcommand(std::move(c));
  }
  {
    cli::Command c = device_run("load");
    c.arg(std::move(
        option("final_mark", "final-mark", "FINAL_MARK", u32).default_value(std::to_string(kDefaultFinalMark))));
    c.arg(option("entry", "entry", "ENTRY", text_value()));
    c.arg(break_on_sync_tile());
    c.arg(device_option());
    top.subcommand(std::move(c));
  }
  {
    cli::Command c = device_run("run-diagnostic");
    c.arg(std::move(positional("binding", "BINDING", text_value()).required()));
    // Repeatable; each value is a decimal u64 and the values are kept in the order given.
    c.arg(std::move(option("slice", "slice", "SLICE", size).multiple()));
    c.arg(break_on_sync_tile());
    c.arg(device_option());
    top.subcommand(std::move(c));
  }
  {
    cli::Command c = device_run("run-output");
    c.arg(output_option());
    c.arg(std::move(
        option("page_size", "page-size", "PAGE_SIZE", size).default_value(std::to_string(kDefaultPageSize))));
    c.arg(std::move(option("page_offset", "page-offset", "PAGE_OFFSET", hex_u32)
                        .default_value(fmt::format("0x{:x}", kDefaultPageOffset))));
    c.arg(std::move(option("size", "size", "SIZE", size).default_value(std::to_string(kDefaultOutputSize))));
    c.arg(option("entry", "entry", "ENTRY", text_value()));
    c.arg(device_option());
    top.subcommand(std::move(c));
  }
  {
    cli::Command c = device_run("host-run");
    c.arg(device_option());
    // Both are repeated NAME=PATH pairs. Here "output" is a list of named paths, not the single
    // path of output_option, so extract_arguments reads it as NamedPath.
    c.arg(std::move(option("input", "input", "INPUT", value_parser(&parse_named_path)).multiple()));
    c.arg(std::move(option("output", "output", "OUTPUT", value_parser(&parse_named_path)).multiple()));
    // Required and repeatable; extract_arguments still refuses an empty list.
    c.arg(std::move(positional("calls", "CALLS", text_value()).required().multiple()));
    top.subcommand(std::move(c));
  }
  return top;
}

// Picks the branch by the matched subcommand's name and builds its struct from values read by id.
// A UsageError thrown here is turned into usage text by parse_command_line.
Arguments extract_arguments(const cli::Matches& matches) {
  const cli::Matches* m = matches.subcommand();
  if (m == nullptr) throw cli::UsageError("a subcommand is required but one was not provided");
  std::string_view name = matches.subcommand_name();
  using NamedPath = std::pair<std::string, Path>;

  if (name == "kernel-compile")
    return {{KernelCompile{one<Path>(*m, "source"), one<Path>(*m, "output_directory"),
                           m->get_optional<std::string>("name"), one<Path>(*m, "sdk"),
                           m->get_many<std::string>("flags")}}};
  if (name == "object-inspect") return {{ObjectInspect{one<Path>(*m, "object")}}};
  if (name == "object-link") {
    ObjectLink c;
    c.objects = m->get_many<Path>("objects");
    // An empty list is refused with the parser's own wording for a missing required argument.
    if (c.objects.empty()) throw cli::UsageError("the following required argument was not provided: objects");
    c.output = one<Path>(*m, "output");
    c.base = one<std::uint32_t>(*m, "base");
    c.entry = one<std::string>(*m, "entry");
    c.symbol = m->get_many<std::pair<std::string, std::uint32_t>>("symbol");
    return {{std::move(c)}};
  }
  if (name == "exchange-plan")
    return {{ExchangePlan{one<std::uint16_t>(*m, "sender"), one<std::uint16_t>(*m, "receiver"),
                          one<std::uint32_t>(*m, "count"), m->get_optional<Path>("output")}}};
  if (name == "encoder-plan") return {{EncoderPlan{one<Path>(*m, "output"), one<std::uint16_t>(*m, "tiles")}}};
  if (name == "encoder-reference") return {{EncoderReference{}}};
  if (name == "package-inspect") return {{PackageInspect{one<Path>(*m, "package")}}};
  if (name == "package-extract-tile")
    return {{PackageExtractTile{one<Path>(*m, "package"), one<std::uint32_t>(*m, "physical_tile"),
                                one<Path>(*m, "output")}}};
  if (name == "package-import-ipuimg")
    return {{PackageImportIpuimg{one<Path>(*m, "image"), one<Path>(*m, "manifest"), one<Path>(*m, "output")}}};
  if (name == "package-elf-directory")
    return {{PackageElfDirectory{one<Path>(*m, "directory"), one<Path>(*m, "output"),
                                 one<std::uint32_t>(*m, "external_syncs")}}};
  if (name == "device-probe") return {{DeviceProbe{one<std::string>(*m, "device")}}};
  if (name == "load")
    return {{Load{one<Path>(*m, "package"), one<Path>(*m, "bootloader"), one<Path>(*m, "configuration"),
                  one<std::uint32_t>(*m, "final_mark"), m->get_optional<std::string>("entry"),
                  m->get_many<std::uint16_t>("break_on_sync_tile"), one<std::string>(*m, "device")}}};
  if (name == "run-diagnostic")
    return {{RunDiagnostic{one<Path>(*m, "package"), one<Path>(*m, "bootloader"), one<Path>(*m, "configuration"),
                           one<std::string>(*m, "binding"), m->get_many<std::uint64_t>("slice"),
                           m->get_many<std::uint16_t>("break_on_sync_tile"), one<std::string>(*m, "device")}}};
  if (name == "run-output")
    return {{RunOutput{one<Path>(*m, "package"), one<Path>(*m, "bootloader"), one<Path>(*m, "configuration"),
                       one<Path>(*m, "output"), one<std::uint64_t>(*m, "page_size"),
                       one<std::uint32_t>(*m, "page_offset"), one<std::uint64_t>(*m, "size"),
                       m->get_optional<std::string>("entry"), one<std::string>(*m, "device")}}};
  if (name == "host-run") {
    // Aggregate initialisation: the values must follow the order of HostRun's fields, device
    // before the named paths and calls.
    HostRun c{one<Path>(*m, "package"), one<Path>(*m, "bootloader"), one<Path>(*m, "configuration"),
              one<std::string>(*m, "device"), m->get_many<NamedPath>("input"), m->get_many<NamedPath>("output"),
              m->get_many<std::string>("calls")};
    if (c.calls.empty()) throw cli::UsageError("the following required argument was not provided: calls");
    return {{std::move(c)}};
  }
  // Reached only for a subcommand in the table that has no branch above.
  throw cli::UsageError("the subcommand '" + std::string(name) + "' wasn't recognized");
}

CommandLine parse_command_line(const std::vector<std::string>& args, const char* environment_sdk, bool colour) {
  // Built on the first call and reused by later calls.
  static const cli::Command table = command_table();
  cli::Options options;
  options.colour = colour;
  // Only IPU_SDK_ENABLED is answered, from `environment_sdk`; every other name looks unset, so no
  // other argument can be filled from the process environment.
  options.environment = [environment_sdk](std::string_view name) -> std::optional<std::string> {
    if (name == "IPU_SDK_ENABLED" && environment_sdk != nullptr) return std::string(environment_sdk);
    return std::nullopt;
  };
  cli::Outcome outcome = cli::parse(table, args, options);
  CommandLine result;
  // Help, version or a parse error: the text, its stream and its status are passed on and no
  // arguments are set.
  if (outcome.kind != cli::Outcome::Kind::Matched) {
    result.text = std::move(outcome.text);
    result.to_stderr = outcome.to_stderr;
    result.status = outcome.status;
    return result;
  }
  try {
    result.arguments = extract_arguments(outcome.matches);
  } catch (const cli::UsageError& error) {
    const cli::Matches* sub = outcome.matches.subcommand();
    const auto& path = sub != nullptr ? sub->path() : outcome.matches.path();
    result.text = cli::format_usage_error(table, path, error.what(), colour);
    result.to_stderr = true;
    result.status = 2;
  }
  return result;
}

Arguments parse_arguments(int argc, const char* const* argv, const char* environment_sdk) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour stays on unless NO_COLOR is set to a non-empty value; an empty NO_COLOR still allows
  // colour.
  bool colour = no_colour == nullptr || *no_colour == '\0';
  CommandLine line = parse_command_line(args, environment_sdk, colour);
  if (line.arguments) return std::move(*line.arguments);
  // Unbuffered, like every other write to the standard streams.
  const auto written = ipu::platform::write_fully(line.to_stderr ? STDERR_FILENO : STDOUT_FILENO, line.text);
  // Help or version has status 0, so a failed write turns that status into 1; a usage error keeps
  // its own status.
  if (!written.ok()) {
    // Help or version that could not be written is not a success.
    (void)ipu::platform::write_fully(STDERR_FILENO,
                                     "Error: " + ipu::platform::io_outcome_error(written).message() + "\n");
    std::exit(line.status == 0 ? 1 : line.status);
  }
  // Exits with the outcome's status, for example 2 after a usage error.
  std::exit(line.status);
}

}  // namespace tarvex
