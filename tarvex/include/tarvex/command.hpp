/*
 * Declares the parsed form of each subcommand as a plain record whose members start at the option
 * defaults, so a default-constructed record already holds every default. Command holds exactly one
 * of these records in a variant, and Arguments wraps it as the result of parsing. Every record
 * defaults operator==, so a whole parse result can be compared in one expression; two commands of
 * different subcommands are never equal.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex {

using Path = std::filesystem::path;

// Option defaults, for the records below and the command table alike.
inline constexpr std::string_view kDefaultDevice = "/dev/ipu0";
inline constexpr std::uint32_t kDefaultLinkBase = 0x4c000;
inline constexpr std::uint16_t kDefaultEncoderTiles = 64;
inline constexpr std::uint32_t kDefaultExternalSyncs = 1;
inline constexpr std::uint32_t kDefaultFinalMark = 0;
inline constexpr std::uint64_t kDefaultPageSize = 4096;
inline constexpr std::uint32_t kDefaultPageOffset = 0x40;
inline constexpr std::uint64_t kDefaultOutputSize = 4;

struct KernelCompile {
  Path source;
  Path output_directory;
  // An empty optional means no name was given, which stays distinct from an empty string.
  std::optional<std::string> name;
  Path sdk;
  std::vector<std::string> flags;
  bool operator==(const KernelCompile&) const = default;
};

struct ObjectInspect {
  Path object;
  bool operator==(const ObjectInspect&) const = default;
};

struct ObjectLink {
  std::vector<Path> objects;
  Path output;
  std::uint32_t base = kDefaultLinkBase;
  std::string entry;
  // Name and value pairs kept in the order given; a vector, so duplicate names are not merged.
  std::vector<std::pair<std::string, std::uint32_t>> symbol;
  bool operator==(const ObjectLink&) const = default;
};

struct ExchangePlan {
  std::uint16_t sender = 0;
  std::uint16_t receiver = 0;
  std::uint32_t count = 0;
  // An empty optional means no output path was given.
  std::optional<Path> output;
  bool operator==(const ExchangePlan&) const = default;
};

struct EncoderPlan {
  Path output;
  std::uint16_t tiles = kDefaultEncoderTiles;
  bool operator==(const EncoderPlan&) const = default;
};

// This subcommand takes no options, yet still needs == for the defaulted comparison of Command.
struct EncoderReference {
  bool operator==(const EncoderReference&) const = default;
};

struct PackageInspect {
  Path package;
  bool operator==(const PackageInspect&) const = default;
};

struct PackageExtractTile {
  Path package;
  std::uint32_t physical_tile = 0;
  Path output;
  bool operator==(const PackageExtractTile&) const = default;
};

struct PackageImportIpuimg {
  Path image;
  Path manifest;
  Path output;
  bool operator==(const PackageImportIpuimg&) const = default;
};

struct PackageElfDirectory {
  Path directory;
  Path output;
  std::uint32_t external_syncs = kDefaultExternalSyncs;
  bool operator==(const PackageElfDirectory&) const = default;
};

struct DeviceProbe {
  // Brace initialisation is needed because std::string's constructor from a string_view is
  // explicit.
  std::string device{kDefaultDevice};
  bool operator==(const DeviceProbe&) const = default;
};

struct Load {
  Path package;
  Path bootloader;
  Path configuration;
  std::uint32_t final_mark = kDefaultFinalMark;
  // An empty optional leaves the choice to choose_entry_point, which then takes the package's
  // first entry point.
  std::optional<std::string> entry;
  std::vector<std::uint16_t> break_on_sync_tile;
  std::string device{kDefaultDevice};
  bool operator==(const Load&) const = default;
};

struct RunDiagnostic {
  Path package;
  Path bootloader;
  Path configuration;
  std::string binding;
  // Empty means every index of the binding, as selected_slices decides.
  std::vector<std::uint64_t> slice;
  std::vector<std::uint16_t> break_on_sync_tile;
  std::string device{kDefaultDevice};
  bool operator==(const RunDiagnostic&) const = default;
};

struct RunOutput {
  Path package;
  Path bootloader;
  Path configuration;
  Path output;
  std::uint64_t page_size = kDefaultPageSize;
  std::uint32_t page_offset = kDefaultPageOffset;
  std::uint64_t size = kDefaultOutputSize;
  std::optional<std::string> entry;
  std::string device{kDefaultDevice};
  bool operator==(const RunOutput&) const = default;
};

struct HostRun {
  Path package;
  Path bootloader;
  Path configuration;
  std::string device{kDefaultDevice};
  // Name and path pairs in the order given, with repeated names kept.
  std::vector<std::pair<std::string, Path>> input;
  std::vector<std::pair<std::string, Path>> output;
  std::vector<std::string> calls;
  bool operator==(const HostRun&) const = default;
};

// One alternative per subcommand, in the order of the command table.
struct Command {
  // A default-constructed Command holds a KernelCompile, the first alternative.
  std::variant<KernelCompile, ObjectInspect, ObjectLink, ExchangePlan, EncoderPlan, EncoderReference,
               PackageInspect, PackageExtractTile, PackageImportIpuimg, PackageElfDirectory, DeviceProbe,
               Load, RunDiagnostic, RunOutput, HostRun>
      value;

  // The subcommand's command-line name.
  std::string_view name() const;
  bool operator==(const Command&) const = default;
};

// The top-level parse result, with the chosen subcommand as its only member.
struct Arguments {
  Command command;
  bool operator==(const Arguments&) const = default;
};

}  // namespace tarvex
