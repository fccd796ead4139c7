#include <cstdint>
#include <cstring>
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

using ipu::platform::control_escaped;

using ipu::package::Application;
using ipu::package::File;

// Creates the output first: a package the rules refuse leaves it existing and empty.
void write_package(const Application& app, const Path& path) { app.write(File::create(path)); }

}  // namespace

namespace {

namespace elf = ipu::platform::elf;

// A segment's values must fit the 32-bit fields of the package unchanged: an ELF64 value cut to
// 32 bits would move the segment onto another address. Values that fit, even where address plus
// size passes 32 bits, are the package rules' to judge.
void check_fits_32_bits(const elf::ProgramHeader& header, std::size_t file_bytes, const std::string& name) {
  if (header.virtual_address > 0xffffffffu || header.memory_size > 0xffffffffu || file_bytes > 0xffffffffu) {
    throw ipu::platform::Error(
        fmt::format("segment at 0x{:x} of {} does not fit 32-bit tile addresses", header.virtual_address, name));
  }
}

// Reads and parses one tile's file and appends the segments it keeps; the blob fields are set
// once every file has been read.
void read_elf_tile(const Path& directory, std::uint32_t tile, ElfDirectory& read) {
  std::string name = fmt::format("t_{}.elf", tile);
  const std::vector<std::uint8_t>& bytes =
      read.files.emplace_back(read_bounded_file(directory / name, kTileElfFileBound));
  elf::Object object = elf::Object::parse(bytes);

  ipu::package::TileImage image;
  image.physical_tile = tile;
  image.entry_point = static_cast<std::uint32_t>(object.entry());
  for (const elf::ProgramHeader& header : object.program_headers()) {
    if (header.type != elf::kSegmentLoad) continue;
    std::span<const std::uint8_t> data = object.segment_data(header);
    if (data.empty() || header.virtual_address < kElfDirectoryLowestAddress) continue;
    check_fits_32_bits(header, data.size(), name);
    image.segments.push_back(ipu::package::Segment{
        .address = static_cast<std::uint32_t>(header.virtual_address),
        .memory_size = static_cast<std::uint32_t>(header.memory_size),
        .blob = 0,
        .blob_offset = 0,
        .file_size = static_cast<std::uint32_t>(data.size()),
        .flags = 7,
    });
    read.segment_bytes.push_back(data);
  }
  read.tiles.push_back(std::move(image));
}

// The bytes of a new blob: a copy of the segment's, or, for the last segment of a file, the
// file's own buffer with the segment moved to its front, as nothing reads that file after it.
std::vector<std::uint8_t> blob_bytes(std::span<const std::uint8_t> data, std::vector<std::uint8_t>* file) {
  if (file == nullptr) return std::vector<std::uint8_t>(data.begin(), data.end());
  std::vector<std::uint8_t> bytes = std::move(*file);
  std::memmove(bytes.data(), data.data(), data.size());
  bytes.resize(data.size());
  return bytes;
}

}  // namespace

ElfDirectory read_elf_directory(const Path& directory, std::uint32_t tile_count) {
  ElfDirectory read;
  read.files.reserve(tile_count);
  read.tiles.reserve(tile_count);
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) read_elf_tile(directory, tile, read);
  return read;
}

Application elf_directory_application(ElfDirectory read, std::uint32_t external_syncs) {
  // Segments may overlap in their file: the sizes the headers give are held against the package's
  // bound before any byte is hashed or copied.
  std::uint64_t segment_bytes = 0;
  for (std::span<const std::uint8_t> data : read.segment_bytes) segment_bytes += data.size();
  ipu::package::check_blob_bound(segment_bytes, ipu::package::content_tile_count(read.tiles));

  Application app;
  app.tiles = std::move(read.tiles);
  ipu::package::BlobIndex blobs;
  std::size_t next = 0;
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    std::vector<ipu::package::Segment>& segments = app.tiles[t].segments;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      std::span<const std::uint8_t> data = read.segment_bytes[next++];
      // Hashed once where it was read; only new content becomes a blob.
      ipu::platform::Digest digest = ipu::platform::sha256(data);
      std::optional<std::size_t> found = blobs.find(digest);
      std::vector<std::uint8_t>* file = k + 1 == segments.size() ? &read.files[t] : nullptr;
      segments[k].blob = found ? *found : blobs.add(app, digest, blob_bytes(data, file));
    }
  }
  app.entry_points.push_back({.name = "elf-directory", .command = 0, .external_syncs = external_syncs});
  return app;
}

Application elf_directory_application(const Path& directory, std::uint32_t tile_count,
                                      std::uint32_t external_syncs) {
  return elf_directory_application(read_elf_directory(directory, tile_count), external_syncs);
}

void run(const PackageInspect& command) {
  Application app = read_package(command.package);
  std::uint64_t uncompressed = 0;
  for (const ipu::package::Blob& blob : app.blobs) uncompressed += blob.bytes.size();
  print_line(fmt::format(
      "compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} entries={} configWrites={}",
      control_escaped(app.compiler_version), app.tiles.size(), app.blobs.size(), uncompressed, app.inputs.size(),
      app.outputs.size(), app.weights.size(), app.entry_points.size(), app.device_config_writes.size()));
}

void run(const PackageExtractTile& command) {
  std::vector<std::uint8_t> image = read_package(command.package).tile_image(command.physical_tile);
  write_file(command.output, image);
  print_line(fmt::format("physicalTile={} bytes={} output={}", command.physical_tile, image.size(),
                         display_path(command.output)));
}

void run(const PackageImportIpuimg& command) {
  Application app = Application::import_ipuimg(read_bounded_file(command.image, kIpuimgFileBound));

  std::vector<std::uint8_t> manifest = read_bounded_file(command.manifest, kManifestFileBound);
  std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
  if (!ipu::platform::is_valid_utf8(text)) throw ipu::platform::Error("stream did not contain valid UTF-8");
  app.host_exchange = parse_host_manifest(text);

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
