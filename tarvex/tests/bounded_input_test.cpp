#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device_run_files.hpp"
#include "testing/elf_directory.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

// Hostile files given to the built program: each is refused with a clear error while the
// process stays small. Peak resident memory is the child's own, as the kernel counted it.
namespace device_run_test {
namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::run_tarvex;
using testing_support::run_tarvex_sim;
using testing_support::write_file;

constexpr long kMiB = 1024;  // in the KiB of peak_rss_kib
// What the sanitizer build itself adds to a small run, with room to spare.
constexpr long kBaseline = 128 * kMiB;

void expect_refused(const ProcessResult& r, const std::string& error, long peak_kib) {
  EXPECT_EQ(r.err, error);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.peak_rss_kib, peak_kib) << "peak resident KiB";
}

std::string bound_error(const std::string& path, std::size_t bound) {
  return fmt::format("{} is larger than {} bytes", path, bound);
}

// Packages whose records cost no byte: refused by package-inspect and by a device run before
// anything is expanded or decoded, and before the device is opened.
TEST(BoundedInput, PackagesThatClaimMoreThanTheyHold) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::string too_many =
      "Error: Cap'n Proto error: message lists more records than its words can hold\n\nCaused by:\n    message lists "
      "more records than its words can hold\n";
  const Case cases[] = {
      {"7,000 empty tiles and 4 GiB of zeros", testing_support::empty_tiles_zeros_bomb(7000),
       "Error: invalid package: blob content exceeds the tile memory of the package\n"},
      {"8.3 million empty tiles", testing_support::zero_size_records("tiles", 8'300'000), too_many},
      {"8.3 million empty inputs", testing_support::zero_size_records("inputs", 8'300'000), too_many},
      {"8.3 million empty entry points", testing_support::zero_size_records("entryPoints", 8'300'000), too_many},
  };
  const RunFiles files(one_batch_application());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(files.package, std::string(c.bytes.begin(), c.bytes.end()));
    expect_refused(run_tarvex({"package-inspect", files.package}, bounded_env()), c.error, kBaseline);
    const std::vector<std::string> load{"load", files.package, files.bootloader, files.configuration};
    expect_refused(run_tarvex_sim(load, bounded_env(files.trace)), c.error, kBaseline);
    EXPECT_FALSE(device_opened(files.trace));
  }
}

// /dev/zero named as any file that is read whole fails once one byte past its bound is read.
TEST(BoundedInput, EndlessFilesStopAtTheirBound) {
  constexpr std::size_t k64MiB = std::size_t{64} << 20;
  const RunFiles files(one_batch_application());
  const auto image = testing_support::build_ipuimg({.template_image = std::vector<std::uint8_t>(64, 1),
                                                    .tiles = std::vector<testing_support::IpuimgTile>(2)})
                         .bytes;
  const std::string image_path = files.path("image.ipuimg");
  const std::string manifest_path = files.path("host.manifest");
  write_file(image_path, std::string(image.begin(), image.end()));
  write_file(manifest_path, "IPU-HOST-EXCHANGE 1\n");
  const std::string elf = files.path("elf");
  testing_support::write_elf_directory(elf, [](std::uint32_t) {
    return testing_support::ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {1}}}};
  });
  fs::remove(testing_support::elf_tile_path(elf, 3));
  fs::create_symlink("/dev/zero", testing_support::elf_tile_path(elf, 3));
  const std::string out = files.path("out.pkg");
  const std::string read_zero = "read /dev/zero\n\nCaused by:\n    " + bound_error("/dev/zero", k64MiB);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    std::size_t bound;
  };
  const Case cases[] = {
      {"bootloader", {"load", files.package, "/dev/zero", files.configuration}, bound_error("/dev/zero", k64MiB),
       k64MiB},
      {"configuration", {"load", files.package, files.bootloader, "/dev/zero"}, bound_error("/dev/zero", k64MiB),
       k64MiB},
      {"object to inspect", {"object-inspect", "/dev/zero"}, read_zero, k64MiB},
      {"object to link", {"object-link", "/dev/zero", "-o", out, "--entry", "main"}, read_zero, k64MiB},
      {"IPUIMG image", {"package-import-ipuimg", "/dev/zero", manifest_path, "-o", out},
       bound_error("/dev/zero", std::size_t{256} << 20), std::size_t{256} << 20},
      {"host manifest", {"package-import-ipuimg", image_path, "/dev/zero", "-o", out}, bound_error("/dev/zero", k64MiB),
       k64MiB},
      {"ELF directory file", {"package-elf-directory", elf, "-o", out},
       bound_error(testing_support::elf_tile_path(elf, 3).string(), k64MiB), k64MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_tarvex_sim(c.args, bounded_env(files.trace));
    expect_refused(r, "Error: " + c.error + "\n", static_cast<long>(c.bound / 1024) + kBaseline);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(device_opened(files.trace));
  }
}

// Under a file-size limit the package write fails with the OS's error, reported; the part that
// fit is left in place.
TEST(BoundedInput, FileSizeLimitIsAnError) {
  const testing_support::TempDir dir;
  testing_support::write_elf_directory(dir / "elf", [](std::uint32_t tile) {
    return testing_support::ElfTileFile{
        .segments = {{.virtual_address = 0x4c010, .bytes = testing_support::random_bytes(64, tile)}}};
  });
  testing_support::ProcessOptions options;
  options.file_size_limit = 16 * 1024;
  const std::vector<std::string> args{"package-elf-directory", (dir / "elf").string(), "-o",
                                      (dir / "app.tvx").string()};
  const ProcessResult r = run_tarvex(args, {{"TARVEX_LOG", "off"}}, options);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Cap'n Proto error: File too large (os error 27)\n\nCaused by:\n    File too large (os error 27)\n");
  EXPECT_EQ(fs::file_size(dir / "app.tvx"), 16u * 1024);
}

}  // namespace
}  // namespace device_run_test
