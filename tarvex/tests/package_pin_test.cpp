#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipu-package/application.hpp"
#include "ipu-platform/sha256.hpp"
#include "tarvex/elf_directory.hpp"
#include "testing/elf_directory.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ipu::package::Application;

std::string package_digest(const Application& app, const testing_support::TempDir& dir) {
  const auto path = dir / "pinned.tpk";
  app.write(ipu::package::File::create(path));
  const std::string bytes = testing_support::read_file(path);
  return ipu::platform::to_hex(
      ipu::platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Packages built from an ELF directory and from an IPUIMG image, pinned byte for byte: blob
// sharing and blob order must not change when the look-ups behind them do.
TEST(PackagePins, ElfDirectoryPackageIsByteIdentical) {
  testing_support::TempDir dir;
  const Bytes code = testing_support::tile_like_bytes(3000, 1);
  testing_support::write_elf_directory(dir / "elf", [&](std::uint32_t tile) {
    testing_support::ElfTileFile file;
    file.segments = {
        {.virtual_address = 0x4c000, .bytes = Bytes(32, 9)},  // below the lowest kept address
        {.virtual_address = 0x4c010, .bytes = code},
        {.virtual_address = 0x60000, .bytes = testing_support::tile_like_bytes(700, 100 + tile / 7)},
        {.virtual_address = 0x70000, .bytes = testing_support::random_bytes(64 + tile % 5, tile)},
        {.virtual_address = 0x80000, .bytes = code},  // the same bytes twice in one tile
        {.virtual_address = 0x90000, .bytes = {}, .memory_size = 0x400},
    };
    return file;
  });
  const Application app = tarvex::elf_directory_application(dir / "elf", testing_support::kC600Tiles, 3);
  EXPECT_EQ(app.blobs.size(), 1 + 211 + 1472u);
  EXPECT_EQ(package_digest(app, dir), "0dba7b85f7263e6f561fef8186be1639ebfa599654aba494bde6cd888f3b033a");
}

TEST(PackagePins, ImportedPackageIsByteIdentical) {
  testing_support::TempDir dir;
  testing_support::IpuimgLayout layout;
  layout.template_image = testing_support::tile_like_bytes(0x3000, 5);
  layout.tiles.resize(40);
  for (std::uint32_t t = 0; t < layout.tiles.size(); ++t) {
    // Every third tile is patched like the one before it.
    const std::uint32_t mark = t % 3 == 2 ? t - 1 : t;
    layout.tiles[t].patches = {{.offset = 0x100, .data = {std::uint8_t(mark), 0x5a}}, {.offset = 0x2000, .data = Bytes(16, 1)}};
  }
  layout.tiles[7].patches.clear();
  const Application app = Application::import_ipuimg(testing_support::build_ipuimg(layout).bytes);
  EXPECT_EQ(package_digest(app, dir), "f64619f115f953516dd869e7e0323e667e140898f7f3b1dd796a9a30b60c87f4");
}

}  // namespace
