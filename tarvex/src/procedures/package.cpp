#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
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

Application elf_directory_application(const Path& directory, std::uint32_t tile_count,
                                      std::uint32_t external_syncs) {
  namespace elf = ipu::platform::elf;
  Application app;
  app.tiles.reserve(tile_count);
  ipu::package::BlobIndex blobs;
  std::vector<std::uint8_t> bytes;

  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    std::string name = fmt::format("t_{}.elf", tile);
    read_bounded_file_into(directory / name, bytes, kTileElfFileBound);
    elf::Object object = elf::Object::parse(bytes);

    ipu::package::TileImage image;
    image.physical_tile = tile;
    image.entry_point = static_cast<std::uint32_t>(object.entry());
    for (const elf::ProgramHeader& header : object.program_headers()) {
      if (header.type != elf::kSegmentLoad) continue;
      std::span<const std::uint8_t> data = object.segment_data(header);
      if (data.empty() || header.virtual_address < kElfDirectoryLowestAddress) continue;
      // Truncating to 32 bits would move the segment onto another address.
      if (header.virtual_address > 0xffffffffu || header.memory_size > 0xffffffffu - header.virtual_address ||
          data.size() > 0xffffffffu) {
        throw ipu::platform::Error(
            fmt::format("segment at 0x{:x} of {} does not fit 32-bit tile addresses", header.virtual_address, name));
      }
      // Hashed once where it was read; only new content is copied, into the blob it becomes.
      ipu::platform::Digest digest = ipu::platform::sha256(data);
      std::optional<std::size_t> found = blobs.find(digest);
      std::size_t blob = found ? *found : blobs.add(app, digest, std::vector<std::uint8_t>(data.begin(), data.end()));
      image.segments.push_back(ipu::package::Segment{
          .address = static_cast<std::uint32_t>(header.virtual_address),
          .memory_size = static_cast<std::uint32_t>(header.memory_size),
          .blob = blob,
          .blob_offset = 0,
          .file_size = static_cast<std::uint32_t>(data.size()),
          .flags = 7,
      });
    }
    app.tiles.push_back(std::move(image));
  }
  app.entry_points.push_back({.name = "elf-directory", .command = 0, .external_syncs = external_syncs});
  return app;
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
  Application app = elf_directory_application(command.directory, tile_count, command.external_syncs);
  write_package(app, command.output);
  print_line(fmt::format("tiles={} uniqueBlobs={} externalSyncs={} output={}", app.tiles.size(), app.blobs.size(),
                         command.external_syncs, display_path(command.output)));
}

}  // namespace tarvex
