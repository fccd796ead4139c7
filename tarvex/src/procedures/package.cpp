#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/blob_bound.hpp"
#include "ipu-package/file.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/elf.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/sha256.hpp"
#include "ipu-platform/utf8.hpp"
#include "tarvex/elf_directory.hpp"
#include "tarvex/files.hpp"
#include "tarvex/manifest.hpp"
#include "tarvex/output.hpp"
#include "tarvex/package_file.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

using ipu::platform::name_escaped;

using ipu::package::Application;
using ipu::package::File;
using Blobs = ipu::package::ReadOptions::Blobs;

// Creates the output first: a package the rules refuse leaves it existing and empty.
void write_package(const Application& app, const Path& path) { app.write(File::create(path)); }

// The host exchange of a manifest file, whose text goes once it is parsed.
ipu::package::HostExchange read_manifest(const Path& path) {
  const std::vector<std::uint8_t> manifest = read_bounded_file(path, kManifestFileBound);
  const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  if (!ipu::platform::is_valid_utf8(text)) throw ipu::platform::Error("stream did not contain valid UTF-8");
  return parse_host_manifest(text);
}

}  // namespace

namespace {

namespace elf = ipu::platform::elf;

// A segment's values must fit the 32-bit fields of the package unchanged: an ELF64 value cut to
// 32 bits would move the segment onto another address. Values that fit, even where address plus
// size passes 32 bits, are the package rules' to judge.
void check_fits_32_bits(const elf::ProgramHeader& header, const std::string& name) {
  // A segment's file bytes lie in its file, so their count always fits.
  static_assert(kTileElfFileBound <= 0xffffffffu);
  if (header.virtual_address > 0xffffffffu || header.memory_size > 0xffffffffu) {
    throw ipu::platform::Error(
        fmt::format("segment at 0x{:x} of {} does not fit 32-bit tile addresses", header.virtual_address, name));
  }
}

// Reads and parses one tile's file into `file`, whose buffer it reuses, and finds the segments
// it keeps.
void read_tile_file(const Path& directory, std::uint32_t tile, ParsedTileFile& file) {
  std::string name = fmt::format("t_{}.elf", tile);
  read_bounded_file_into(directory / name, file.bytes, kTileElfFileBound);
  elf::Object object = elf::Object::parse(file.bytes);

  file.image = ipu::package::TileImage{};
  file.image.physical_tile = tile;
  file.image.entry_point = static_cast<std::uint32_t>(object.entry());
  file.segments.clear();
  file.sizes.clear();
  for (const elf::ProgramHeader& header : object.program_headers()) {
    if (header.type != elf::kSegmentLoad) continue;
    std::span<const std::uint8_t> data = object.segment_data(header);
    if (data.empty() || header.virtual_address < kElfDirectoryLowestAddress) continue;
    check_fits_32_bits(header, name);
    file.image.segments.push_back(ipu::package::Segment{
        .address = static_cast<std::uint32_t>(header.virtual_address),
        .memory_size = static_cast<std::uint32_t>(header.memory_size),
        .blob = file.segments.size(),
        .blob_offset = 0,
        .file_size = static_cast<std::uint32_t>(data.size()),
        .flags = 7,
    });
    file.segments.push_back(data);
    file.sizes.push_back(data.size());
  }
}

// Holds the package rules' verdict on the tile of `file` as the first refusal of `read`; true
// when they keep it.
bool keeps_rules(const ParsedTileFile& file, ElfDirectory& read) {
  try {
    read.rules.check(file.image, file.sizes);
    return true;
  } catch (const ipu::package::PackageError& refusal) {
    read.refused = refusal;
    return false;
  }
}

// Gives each kept segment of `file` its blob, copying out only contents not seen before, and
// appends the tile.
void add_tile(ParsedTileFile& file, ElfDirectory& read) {
  for (std::size_t k = 0; k < file.segments.size(); ++k) {
    const std::span<const std::uint8_t> data = file.segments[k];
    const ipu::platform::Digest digest = ipu::platform::sha256(data);
    const std::optional<std::size_t> found = read.blobs.find(digest);
    file.image.segments[k].blob =
        found ? *found : read.blobs.add(read.app, digest, std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  read.app.tiles.push_back(std::move(file.image));
}

}  // namespace

ElfDirectory read_elf_directory(const Path& directory, std::uint32_t tile_count) {
  ElfDirectory read;
  read.app.tiles.reserve(tile_count);
  ParsedTileFile file;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    read_tile_file(directory, tile, file);
    for (const std::uint64_t size : file.sizes) read.segment_bytes += size;
    if (!file.segments.empty()) ++read.content_tiles;
    // Segments may overlap in their file: the tile is held to the rules before any byte is hashed
    // or copied, so that each tile copied holds at most its tile memory.
    if (!read.refused && keeps_rules(file, read)) add_tile(file, read);
  }
  return read;
}

Application elf_directory_application(ElfDirectory read, std::uint32_t external_syncs) {
  ipu::package::check_blob_bound(read.segment_bytes, read.content_tiles);
  // The tiles before the refused one keep the rules, and those after it cannot change what they
  // report.
  if (read.refused) throw *read.refused;
  Application app = std::move(read.app);
  app.entry_points.push_back({.name = "elf-directory", .command = 0, .external_syncs = external_syncs});
  return app;
}

Application elf_directory_application(const Path& directory, std::uint32_t tile_count,
                                      std::uint32_t external_syncs) {
  return elf_directory_application(read_elf_directory(directory, tile_count), external_syncs);
}

void run(const PackageInspect& command) {
  const ipu::package::PackageRead read = read_package(command.package, {.kept = Blobs::None});
  const Application& app = read.app;
  std::uint64_t uncompressed = 0;
  for (const std::uint64_t size : read.blob_sizes) uncompressed += size;
  print_line(fmt::format(
      "compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} entries={} configWrites={}",
      name_escaped(app.compiler_version), app.tiles.size(), app.blobs.size(), uncompressed, app.inputs.size(),
      app.outputs.size(), app.weights.size(), app.entry_points.size(), app.device_config_writes.size()));
}

void run(const PackageExtractTile& command) {
  std::vector<std::uint8_t> image = read_package(command.package, {.kept = Blobs::OfTile, .tile = command.physical_tile})
                                        .app.tile_image(command.physical_tile);
  write_file(command.output, image);
  print_line(fmt::format("physicalTile={} bytes={} output={}", command.physical_tile, image.size(),
                         display_path(command.output)));
}

void run(const PackageImportIpuimg& command) {
  Application app = Application::import_ipuimg(read_bounded_file(command.image, kIpuimgFileBound));

  app.host_exchange = read_manifest(command.manifest);

  app.entry_points.clear();
  for (const ipu::package::HostCall& call : app.host_exchange.calls) {
    app.entry_points.push_back({.name = call.name, .command = call.command, .external_syncs = call.phases});
  }
  write_package(app, command.output);
  print_line(fmt::format("tiles={} blobs={} calls={} output={}", app.tiles.size(), app.blobs.size(),
                         app.host_exchange.calls.size(), display_path(command.output)));
}

void run(const PackageElfDirectory& command) {
  auto tile_count = static_cast<std::uint32_t>(ipu::exchange::Topology::c600().tile_count());
  ElfDirectory read = read_elf_directory(command.directory, tile_count);
  // Every file is read before the output exists; a package that breaks a rule leaves it empty.
  File output = File::create(command.output);
  Application app = elf_directory_application(std::move(read), command.external_syncs);
  app.write(std::move(output));
  print_line(fmt::format("tiles={} uniqueBlobs={} externalSyncs={} output={}", app.tiles.size(), app.blobs.size(),
                         command.external_syncs, display_path(command.output)));
}

}  // namespace tarvex
