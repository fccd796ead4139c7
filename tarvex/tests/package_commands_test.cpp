/*
 * Runs the tarvex executable as a child process through run_tarvex and checks four package
 * commands end to end: package-inspect, package-extract-tile, package-import-ipuimg and
 * package-elf-directory. Each test compares standard output, with timestamps stripped, against log
 * records built by record and its wrappers in the order the command emits them. It then checks
 * standard error, the exit status and whatever output file the command leaves or keeps. Packages
 * are prepared in a TempDir with save, or as raw bytes with injected faults, and read back with
 * load to compare tiles, blobs and entry points. ImportFiles and ElfFiles hold the inputs and
 * output path of the two import commands and run them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"
#include "testing/elf_directory.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/shared_bytes.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::package::Application;
using ipu::package::File;
using testing_support::ElfSegment;
using testing_support::ElfTileFile;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_tarvex;
using testing_support::strip_timestamps;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<std::uint8_t>;

// The text record of one INFO event inside the command's span.
std::string record(const std::string& command, const std::string& message) {
  // Output matches only after strip_timestamps, since each record starts with the literal
  // TIMESTAMP. The doubled braces are fmt's escape for literal braces, so
  // record("package-inspect", "starting command") yields TIMESTAMP  INFO
  // command{command="package-inspect"}: starting command followed by a line feed.
  return fmt::format("TIMESTAMP  INFO command{{command=\"{}\"}}: {}\n", command, message);
}

std::string starting(const std::string& command) { return record(command, "starting command"); }
std::string completed(const std::string& command) { return record(command, "command completed"); }
// The two records a command logs around reading a package. Counts and the quoted compiler version
// come from the Application the test saved, so any change in what is read shows up here.
std::string reading(const std::string& command, const Application& app) {
  return record(command, "reading application package") +
         record(command, fmt::format("application package read tiles={} blobs={} compiler=\"{}\"", app.tiles.size(),
                                     app.blobs.size(), app.compiler_version));
}
// The second record carries the hex build digest computed from the Application given, usually the
// one loaded back from the output, so the logged digest must match the written file.
std::string writing(const std::string& command, const Application& app) {
  return record(command, fmt::format("writing application package tiles={} blobs={}", app.tiles.size(),
                                     app.blobs.size())) +
         record(command, "application package written digest=" + ipu::package::hex_digest(app.build_digest()));
}

void save(const Application& app, const fs::path& path) { app.write(File::create(path)); }
// save and load call the library directly, not tarvex, and so give the reference a command's
// output is compared with.
Application load(const fs::path& path) { return Application::read(File::open_read(path)); }

// A failed command prints the starting record, then only records_before: no result line and no
// completed record. Standard error holds exactly one Error line and the status is 1. An empty
// records_before means nothing else was logged before the failure.
void expect_failure(const ProcessResult& r, const std::string& command, const std::string& error,
                    const std::string& records_before = "") {
  EXPECT_EQ(strip_timestamps(r.out), starting(command) + records_before);
  EXPECT_EQ(r.err, "Error: " + error + "\n");
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------------------------
// package-inspect and package-extract-tile

TEST(PackageInspect, PrintsOneLineOfCounts) {
  TempDir dir;
  Application app = testing_support::small_application();
  save(app, dir / "app.pkg");
  // uncompressedBytes is the sum of the blobs' sizes, counting each blob once however many
  // segments use it.
  std::uint64_t bytes = 0;
  for (const auto& blob : app.blobs) bytes += blob.bytes.size();

  ProcessResult r = run_tarvex({"package-inspect", (dir / "app.pkg").string()});
  EXPECT_EQ(strip_timestamps(r.out),
            starting("package-inspect") + reading("package-inspect", app) +
                fmt::format("compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} "
                            "entries={} configWrites={}\n",
                            app.compiler_version, app.tiles.size(), app.blobs.size(), bytes, app.inputs.size(), app.outputs.size(),
                            app.weights.size(), app.entry_points.size(), app.device_config_writes.size()) +
                completed("package-inspect"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// All three tiles point their one segment at the same blob, so the package holds a single 100-byte
// blob. Inspect must report blobs=1 and uncompressedBytes=100, not 300. A default Application
// reports compiler 0.1.0.
TEST(PackageInspect, CountsASharedBlobOnce) {
  TempDir dir;
  Application app;
  std::size_t blob = app.add_blob(Bytes(100, 1));
  for (std::uint32_t t = 0; t < 3; ++t) {
    app.tiles.push_back({.physical_tile = t, .entry_point = 0, .command_address = 0, .diagnostic_address = 0,
                         .segments = {{.address = 0x4c000, .memory_size = 100, .blob = blob, .blob_offset = 0,
                                       .file_size = 100, .flags = 7}}});
  }
  save(app, dir / "app.pkg");
  ProcessResult r = run_tarvex({"package-inspect", (dir / "app.pkg").string()});
  // The leading line feed makes the result line start a line of its own.
  EXPECT_NE(r.out.find("\ncompiler=0.1.0 tiles=3 blobs=1 uncompressedBytes=100 inputs=0 outputs=0 weights=0 "
                       "entries=0 configWrites=0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
}

// A compiler version chosen to forge a field, set the terminal title and clear the screen (with
// ESC [ and with the C1 control U+009B) reaches the terminal only as text: the result line stays
// one line, as the text and JSON log records do.
TEST(PackageInspect, ControlBytesOfTheCompilerVersionAreEscaped) {
  TempDir dir;
  Application app = testing_support::small_application();
  app.compiler_version = "x\ny=1 tiles=9\x1b]0;owned\x07\x1b[2J\xc2\x9b" "2J\r\x7f\tz";
  save(app, dir / "app.pkg");
  std::uint64_t bytes = 0;
  for (const auto& blob : app.blobs) bytes += blob.bytes.size();

  ProcessResult r = run_tarvex({"package-inspect", (dir / "app.pkg").string()});
  const std::string shown = "x\\ny=1 tiles=9\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{9b}2J\\r\\u{7f}\tz";
  const std::string in_record = "x\\ny=1 tiles=9\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{9b}2J\\r\\u{7f}\\tz";
  EXPECT_EQ(strip_timestamps(r.out),
            starting("package-inspect") + record("package-inspect", "reading application package") +
                record("package-inspect", fmt::format("application package read tiles={} blobs={} compiler=\"{}\"",
                                                      app.tiles.size(), app.blobs.size(), in_record)) +
                fmt::format("compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} "
                            "entries={} configWrites={}\n",
                            shown, app.tiles.size(), app.blobs.size(), bytes, app.inputs.size(),
                            app.outputs.size(), app.weights.size(), app.entry_points.size(),
                            app.device_config_writes.size()) +
                completed("package-inspect"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Quiet, the result is exactly one line with no control byte but the tab the package holds.
  r = run_tarvex({"package-inspect", (dir / "app.pkg").string()}, {{"TARVEX_LOG", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(r.out.starts_with("compiler=" + shown + " tiles=")) << r.out;
  // The final line feed is left out of the byte check.
  for (char c : r.out.substr(0, r.out.size() - 1))
    EXPECT_TRUE((static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) || c == '\t')
        << static_cast<int>(c);
  // The JSON record escapes DEL and the C1 control as JSON does the C0 controls; the result line
  // after it keeps its tab.
  r = run_tarvex({"package-inspect", (dir / "app.pkg").string()}, {{"IPU_LOG_FORMAT", "json"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("\"message\":\"application package read\",\"tiles\":{},\"blobs\":{},\"compiler\":"
                                   "\"x\\ny=1 tiles=9\\u001b]0;owned\\u0007\\u001b[2J\\u009b2J\\r\\u007f\\tz\"}}",
                                   app.tiles.size(), app.blobs.size())),
            std::string::npos)
      << r.out;
  // Across the whole JSON run, records and result line alike, only printable ASCII, line feeds and
  // tabs may appear.
  for (char c : r.out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7f) || c == '\n' || c == '\t') << static_cast<int>(c);
  }
}

// A version holding the C1 control U+009B and one spelling its escape print two lines: the
// backslash is escaped too, so each line reads back to its own version.
TEST(PackageInspect, VersionsThatShowAlikeEscapedPrintApart) {
  TempDir dir;
  struct Case {
    std::string version;
    std::string shown;
  };
  // The second case spells out the escape the first one prints. Doubling its backslash keeps the
  // two lines apart, and the third case shows a trailing backslash doubled the same way.
  for (const Case& c : {Case{"v\xc2\x9b" "2Jx", "v\\u{9b}2Jx"}, Case{"v\\u{9b}2Jx", "v\\\\u{9b}2Jx"},
                        Case{"v\\", "v\\\\"}}) {
    Application app = testing_support::small_application();
    app.compiler_version = c.version;
    save(app, dir / "app.pkg");
    const ProcessResult r = run_tarvex({"package-inspect", (dir / "app.pkg").string()}, {{"TARVEX_LOG", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("compiler=" + c.shown + " tiles=")) << r.out;
  }
}

// Opening fails before the reading record is logged, so only the starting record precedes errno 2
// or 21 with its OS text. A file that opens but does not decode fails in the serialization
// library, whose message is checked only by its prefix.
TEST(PackageInspect, UnreadableInputsGiveTheOsText) {
  TempDir dir;
  write_file(dir / "garbage.pkg", "not a package at all");
  expect_failure(run_tarvex({"package-inspect", (dir / "missing.pkg").string()}), "package-inspect",
                 "No such file or directory (os error 2)");
  expect_failure(run_tarvex({"package-inspect", dir.path().string()}), "package-inspect",
                 "Is a directory (os error 21)");
  ProcessResult garbage = run_tarvex({"package-inspect", (dir / "garbage.pkg").string()});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_TRUE(garbage.err.starts_with("Error: Cap'n Proto error: ")) << garbage.err;
}

// Each tile is extracted over a 1 MiB file of 'x'. Equality with tile_image then checks both the
// content and that nothing of the old file remains past the image.
TEST(PackageExtractTile, WritesTheTileImage) {
  TempDir dir;
  Application app = testing_support::small_application();
  save(app, dir / "app.pkg");
  for (const auto& tile : app.tiles) {
    std::string out = (dir / fmt::format("tile{}.bin", tile.physical_tile)).string();
    write_file(out, std::string(1 << 20, 'x'));  // an existing file is truncated
    ProcessResult r = run_tarvex({"package-extract-tile", (dir / "app.pkg").string(),
                                  std::to_string(tile.physical_tile), "-o", out});
    // tile_image computes the expected bytes in the library, so both the written file and the
    // bytes= count are checked against one source.
    Bytes image = app.tile_image(tile.physical_tile);
    EXPECT_EQ(strip_timestamps(r.out),
              starting("package-extract-tile") + reading("package-extract-tile", app) +
                  fmt::format("physicalTile={} bytes={} output={}\n", tile.physical_tile, image.size(), out) +
                  completed("package-extract-tile"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), std::string(image.begin(), image.end()));
  }
}

// The output name holds byte 0xff, which is not UTF-8. The result line shows it as U+FFFD (bytes
// EF BF BD), while the file is created under the raw name.
TEST(PackageExtractTile, ShowsAPathThatIsNotUtf8WithReplacementCharacters) {
  TempDir dir;
  Application app = testing_support::small_application();
  save(app, dir / "app.pkg");
  std::string tile = std::to_string(app.tiles[0].physical_tile);
  std::string out = (dir / "t\xff.bin").string();
  ProcessResult r = run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), tile, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string shown = (dir / "t\xef\xbf\xbd.bin").string();
  EXPECT_NE(r.out.find(fmt::format(" output={}\n", shown)), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out));
}

// An unknown tile fails after the package is read and before the output is opened. A new path is
// not created, and an existing file keeps its content.
TEST(PackageExtractTile, UnknownTileWritesNothing) {
  TempDir dir;
  Application app = testing_support::small_application();
  save(app, dir / "app.pkg");
  ProcessResult r = run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), "999", "-o",
                                (dir / "new.bin").string()});
  expect_failure(r, "package-extract-tile", "invalid package: unknown tile 999", reading("package-extract-tile", app));
  EXPECT_FALSE(fs::exists(dir / "new.bin"));

  write_file(dir / "old.bin", "keep me");
  run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), "999", "-o", (dir / "old.bin").string()});
  EXPECT_EQ(read_file(dir / "old.bin"), "keep me");
}

// A tile with no segments is refused the same way, leaving no output file.
TEST(PackageExtractTile, TileWithoutSegmentsWritesNothing) {
  TempDir dir;
  Application app;
  app.tiles.push_back({.physical_tile = 4, .entry_point = 0, .command_address = 0, .diagnostic_address = 0,
                       .segments = {}});
  save(app, dir / "app.pkg");
  expect_failure(run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), "4", "-o", (dir / "t.bin").string()}),
                 "package-extract-tile", "invalid package: tile has no loadable segments",
                 reading("package-extract-tile", app));
  EXPECT_FALSE(fs::exists(dir / "t.bin"));
}

// These errors follow the reading records, so the package is read before the output path is
// created. /dev/full accepts the open and fails the write with errno 28.
TEST(PackageExtractTile, OutputThatCannotBeCreated) {
  TempDir dir;
  Application app = testing_support::small_application();
  save(app, dir / "app.pkg");
  std::string tile = std::to_string(app.tiles[0].physical_tile);
  expect_failure(run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), tile, "-o",
                             (dir / "no" / "such" / "dir.bin").string()}),
                 "package-extract-tile", "No such file or directory (os error 2)",
                 reading("package-extract-tile", app));
  expect_failure(run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), tile, "-o", dir.path().string()}),
                 "package-extract-tile", "Is a directory (os error 21)", reading("package-extract-tile", app));
  // A full device: the write fails and the command fails with it.
  if (fs::exists("/dev/full")) {
    expect_failure(run_tarvex({"package-extract-tile", (dir / "app.pkg").string(), tile, "-o", "/dev/full"}),
                   "package-extract-tile", "No space left on device (os error 28)",
                   reading("package-extract-tile", app));
  }
}

// package-inspect keeps only the blobs' sizes and package-extract-tile the blobs of its tile, yet
// each checks every blob, rule and digest as the full read of the device commands does: the same
// fault is reported first, whichever tile is asked for.
TEST(PackageExtractTile, KeepingFewerBlobsReportsEveryFaultAsAFullRead) {
  using testing_support::PackageFault;
  // A fault kind and the record index it hits. with_fault is applied in list order, each time on
  // the bytes the previous call returned.
  struct Fault {
    PackageFault fault;
    std::uint32_t index;
  };
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string error;
  };
  // Tile record 0 is tile 5, on blobs 0 to 2; tile record 1 is tile 1000, on blob 0.
  const std::vector<Case> cases{
      {"a wrong digest of a blob tile 1000 does not use", {{PackageFault::BlobDigest, 1}},
       "invalid package: blob digest mismatch"},
      {"an unknown codec of a blob tile 1000 does not use", {{PackageFault::BlobCodec, 2}},
       "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.\n\n"
       "Caused by:\n    Enum value or union discriminant 2 was not present in the schema."},
      {"a rule broken on tile 5", {{PackageFault::SegmentOutsideBlob, 0}}, "invalid package: invalid segment on tile 5"},
      {"a build digest that differs on tile 5", {{PackageFault::SegmentFlags, 0}},
       "invalid package: build digest mismatch"},
      {"a blob before a rule", {{PackageFault::SegmentOutsideBlob, 0}, {PackageFault::BlobDigest, 1}},
       "invalid package: blob digest mismatch"},
      {"a rule before the build digest", {{PackageFault::SegmentFlags, 0}, {PackageFault::SegmentOutsideBlob, 0}},
       "invalid package: invalid segment on tile 5"},
  };
  TempDir dir;
  const std::string package = (dir / "app.pkg").string();
  const std::string out = (dir / "tile.bin").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = testing_support::package_bytes(testing_support::small_application());
    for (const Fault& f : c.faults) bytes = testing_support::with_fault(bytes, f.fault, f.index);
    write_file(package, std::string(bytes.begin(), bytes.end()));
    // What the full read reports.
    try {
      // The full read is the reference: its formatted report, cause chain included, is what every
      // command must print.
      load(package);
      ADD_FAILURE() << "the package reads";
    } catch (const ipu::platform::Error& e) {
      EXPECT_EQ(ipu::platform::format_report(e), "Error: " + c.error + "\n");
    }
    const std::string reading_only = record("package-inspect", "reading application package");
    expect_failure(run_tarvex({"package-inspect", package}), "package-inspect", c.error, reading_only);
    // Tile 7 is not in the package, yet the package fault is reported rather than unknown tile 7.
    // For tile 1000 the fault is reported even when that tile does not use the broken blob. No
    // output file is ever created.
    for (const std::string tile : {"5", "1000", "7"}) {
      expect_failure(run_tarvex({"package-extract-tile", package, tile, "-o", out}), "package-extract-tile", c.error,
                     record("package-extract-tile", "reading application package"));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// package-import-ipuimg

testing_support::IpuimgLayout eight_tiles() {
  testing_support::IpuimgLayout layout{.template_image = testing_support::tile_like_bytes(2048, 5)};
  layout.linked_base_address = 0x4c010;
  layout.entry_point = 0x4c100;
  layout.tiles.resize(8);
  layout.tiles[2].patches = {{.offset = 16, .data = {1, 2, 3, 4}}};
  layout.tiles[5].same_list_as = 2;
  layout.tiles[6].patches = {{.offset = 2044, .data = {9, 9, 9, 9}}};
  return layout;
}

// The header ends in CRLF and the last call line has a trailing comment. The three calls become
// entry points whose external_syncs equal their phase counts: 1, 6 and 2.
const std::string kThreeCalls =
    "IPU-HOST-EXCHANGE 1\r\n"
    "startup-mark 3\n"
    "page 0 4096\n"
    "page 1 8192\n"
    "attach 1\n"
    "attach 0\n"
    "command 0 16\n"
    "call load 10 1\n"
    "call run 11 6\n"
    "call store 12 2   # the last one\n"
    "input load 1 0 0 512\n"
    "output store 1 512 0 256\n";

// Members initialize in declaration order, so dir exists before the three paths are taken from it.
// The constructor writes both inputs and leaves the output absent.
struct ImportFiles {
  TempDir dir;
  std::string image = (dir / "app.ipuimg").string();
  std::string manifest = (dir / "app.manifest").string();
  std::string output = (dir / "app.pkg").string();

  explicit ImportFiles(const Bytes& image_bytes, const std::string& manifest_text = kThreeCalls) {
    write_file(image, std::string(image_bytes.begin(), image_bytes.end()));
    write_file(manifest, manifest_text);
  }
  ProcessResult run() const { return run_tarvex({"package-import-ipuimg", image, manifest, "-o", output}); }
};

// The import logs imported and writing records but no reading record. Each loaded tile image must
// equal what ipuimg_tile_image derives from the layout, and every tile takes the layout's entry
// point 0x4c100.
TEST(PackageImportIpuimg, BuildsThePackage) {
  const testing_support::IpuimgLayout layout = eight_tiles();
  ImportFiles files(testing_support::build_ipuimg(layout).bytes);
  ProcessResult r = files.run();
  ASSERT_EQ(r.status, 0) << r.err;
  Application app = load(files.output);

  const std::string c = "package-import-ipuimg";
  EXPECT_EQ(strip_timestamps(r.out), starting(c) + record(c, "imported legacy IPUIMG tile_count=8 blobs=3") +
                                         writing(c, app) +
                                         fmt::format("tiles=8 blobs=3 calls=3 output={}\n", files.output) +
                                         completed(c));
  EXPECT_EQ(r.err, "");

  ASSERT_EQ(app.tiles.size(), 8u);
  for (std::uint32_t t = 0; t < 8; ++t) {
    EXPECT_EQ(app.tile_image(t), testing_support::ipuimg_tile_image(layout, t)) << t;
    EXPECT_EQ(app.tiles[t].entry_point, 0x4c100u);
  }
  EXPECT_EQ(app.host_exchange.startup_mark, 3u);
  EXPECT_EQ(app.host_exchange.attach_order, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(app.host_exchange.command_offset, 16u);
  ASSERT_EQ(app.host_exchange.calls.size(), 3u);
  std::vector<ipu::package::EntryPoint> entries{
      {.name = "load", .command = 10, .external_syncs = 1},
      {.name = "run", .command = 11, .external_syncs = 6},
      {.name = "store", .command = 12, .external_syncs = 2},
  };
  EXPECT_EQ(app.entry_points, entries);
}

// A header-only manifest is valid: no calls give no entry points and a default host exchange.
TEST(PackageImportIpuimg, ManifestWithoutCallsGivesNoEntryPoints) {
  ImportFiles files(testing_support::build_ipuimg(eight_tiles()).bytes, "IPU-HOST-EXCHANGE 1\n");
  ProcessResult r = files.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tiles=8 blobs=3 calls=0 output="), std::string::npos);
  Application app = load(files.output);
  EXPECT_TRUE(app.entry_points.empty());
  EXPECT_EQ(app.host_exchange, ipu::package::HostExchange{});
}

// Tile 6's checksum is zeroed and the manifest deleted. The checksum error is still what is
// reported, with no records before it, so the image is validated before the manifest is opened.
TEST(PackageImportIpuimg, ImageErrorsComeBeforeTheManifestIsRead) {
  testing_support::BuiltIpuimg built = testing_support::build_ipuimg(eight_tiles());
  built.set_u32(testing_support::BuiltIpuimg::image_crc(6), 0);
  ImportFiles files(built.bytes);
  fs::remove(files.manifest);
  expect_failure(files.run(), "package-import-ipuimg", "invalid package: legacy IPUIMG tile 6 checksum");
  EXPECT_FALSE(fs::exists(files.output));
}

TEST(PackageImportIpuimg, ManifestErrorsCreateNoOutput) {
  const Bytes image = testing_support::build_ipuimg(eight_tiles()).bytes;
  const std::string imported = record("package-import-ipuimg", "imported legacy IPUIMG tile_count=8 blobs=3");
  struct Case {
    std::string manifest;
    std::string error;
  };
  for (const Case& c : {Case{"# nothing\n", "empty host manifest"},
                        Case{"IPU-HOST-EXCHANGE 1\npage 0 0x10\n", "invalid digit found in string"},
                        Case{"IPU-HOST-EXCHANGE 1\n\ncall x 1\n", "host manifest line 3: call x 1"},
                        Case{"IPU-HOST-EXCHANGE 1\ncall \xff 1 1\n", "stream did not contain valid UTF-8"},
                        // A line that would set the terminal title and ring its bell is quoted escaped.
                        Case{"IPU-HOST-EXCHANGE 1\ncall \x1b]0;owned\x07 1\n",
                             "host manifest line 2: call \\u{1b}]0;owned\\u{7} 1"},
                        Case{"IPU-HOST-EXCHANGE 1\n\x1b[2J\x1b[H\n", "host manifest line 2: \\u{1b}[2J\\u{1b}[H"},
                        Case{"\x07IPU-HOST-EXCHANGE 1\n", "host manifest line 1: \\u{7}IPU-HOST-EXCHANGE 1"},
                        // The C1 control that starts a control sequence is quoted escaped too.
                        Case{"IPU-HOST-EXCHANGE 1\ncall \xc2\x9b" "2J 1\n", "host manifest line 2: call \\u{9b}2J 1"},
                        // A carriage return inside a line splits tokens but is kept in the quoted text.
                        Case{"IPU-HOST-EXCHANGE 1\nbogus\rError: fake\x7f\n",
                             "host manifest line 2: bogus\\rError: fake\\u{7f}"}}) {
    ImportFiles files(image, c.manifest);
    expect_failure(files.run(), "package-import-ipuimg", c.error, imported);
    EXPECT_FALSE(fs::exists(files.output)) << c.manifest;
  }
  // A manifest that cannot be opened also fails only after the image was imported.
  ImportFiles missing(image);
  fs::remove(missing.manifest);
  expect_failure(missing.run(), "package-import-ipuimg", "No such file or directory (os error 2)", imported);
}

// The manifest parses, but the package rules refuse the call's slice after the output is opened.
// The old contents are therefore truncated and an empty file is left.
TEST(PackageImportIpuimg, RefusedPackageLeavesAnEmptyOutput) {
  ImportFiles files(testing_support::build_ipuimg(eight_tiles()).bytes,
                    "IPU-HOST-EXCHANGE 1\npage 0 64\ncall a 1 1\ninput a 0 60 0 8\n");
  write_file(files.output, "old contents");
  expect_failure(files.run(), "package-import-ipuimg", "invalid package: host call a exceeds page bounds",
                 record("package-import-ipuimg", "imported legacy IPUIMG tile_count=8 blobs=3"));
  EXPECT_TRUE(fs::exists(files.output));
  EXPECT_EQ(fs::file_size(files.output), 0u);
}

// Image errors come before any record, while manifest and output errors follow the imported
// record. The permission case is skipped as root, since root can open a mode-0 file. No case
// creates the output.
TEST(PackageImportIpuimg, UnreadableInputsAndOutputs) {
  ImportFiles files(testing_support::build_ipuimg(eight_tiles()).bytes);
  const std::string c = "package-import-ipuimg";
  expect_failure(run_tarvex({c, (files.dir / "none").string(), files.manifest, "-o", files.output}), c,
                 "No such file or directory (os error 2)");
  expect_failure(run_tarvex({c, files.dir.path().string(), files.manifest, "-o", files.output}), c,
                 "Is a directory (os error 21)");
  const std::string imported = record(c, "imported legacy IPUIMG tile_count=8 blobs=3");
  expect_failure(run_tarvex({c, files.image, files.dir.path().string(), "-o", files.output}), c,
                 "Is a directory (os error 21)", imported);
  expect_failure(run_tarvex({c, files.image, files.manifest, "-o", (files.dir / "no/such.pkg").string()}), c,
                 "No such file or directory (os error 2)", imported);
  if (::geteuid() != 0) {
    ::chmod(files.image.c_str(), 0);
    expect_failure(files.run(), c, "Permission denied (os error 13)");
  }
  EXPECT_FALSE(fs::exists(files.output));
}

// A package that cannot be written fails the command: no result line, status 1.
void expect_unwritable(const ProcessResult& r, const std::string& command, const std::string& records_before) {
  const std::string out = strip_timestamps(r.out);
  EXPECT_TRUE(out.starts_with(starting(command) + records_before)) << out;
  EXPECT_EQ(out.find("output="), std::string::npos) << out;
  EXPECT_EQ(out.find("command completed"), std::string::npos) << out;
  EXPECT_TRUE(r.err.starts_with("Error: Cap'n Proto error: ")) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(PackageImportIpuimg, OutputThatCannotBeWrittenFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ImportFiles files(testing_support::build_ipuimg(eight_tiles()).bytes);
  const std::string c = "package-import-ipuimg";
  expect_unwritable(run_tarvex({c, files.image, files.manifest, "-o", "/dev/full"}), c,
                    record(c, "imported legacy IPUIMG tile_count=8 blobs=3"));
}

// Cuts at 0, 39 and 40 bytes, at half and at one byte short must each be refused as an invalid
// package, not with another error kind.
TEST(PackageImportIpuimg, CorruptImagesFailCleanly) {
  const Bytes good = testing_support::build_ipuimg(eight_tiles()).bytes;
  ImportFiles files(good);
  for (std::size_t size : {std::size_t{0}, std::size_t{39}, std::size_t{40}, good.size() / 2, good.size() - 1}) {
    write_file(files.image, std::string(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
    ProcessResult r = files.run();
    EXPECT_EQ(r.status, 1) << size;
    EXPECT_TRUE(r.err.starts_with("Error: invalid package: ")) << size << ": " << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// package-elf-directory

constexpr std::uint32_t kTiles = testing_support::kC600Tiles;

// Byte i is (seed * 131 + i * 7) mod 256, so seed 2 starts 6, 13, 20. Seeds 2, 10, 11 and 12 give
// distinct contents.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7);
  return bytes;
}

// Every tile: a shared code segment, a data segment of one of three kinds (so three distinct
// contents), a memory-only segment and one below 0x4c010 that are both dropped, and on tile 7
// a third segment equal to its code. Every fifth file is 64-bit; entry points carry high bits.
ElfTileFile mixed_tile(std::uint32_t tile) {
  ElfTileFile file;
  file.options.elf64 = tile % 5 == 0;
  // 64-bit files set bit 32 of the entry, yet the built tiles expect 0x4c010 + tile, so only the
  // entry's low 32 bits are kept.
  file.options.entry = file.options.elf64 ? 0x1'0004'c010ull + tile : 0x4c010u + tile;
  file.segments = {
      {.virtual_address = 0x4c000, .bytes = pattern(64, 1)},
      {.virtual_address = 0x4c010, .bytes = pattern(1000, 2), .memory_size = 0x1000},
      {.virtual_address = 0x60000, .bytes = pattern(300, 10 + tile % 3)},
      {.virtual_address = 0x70000, .bytes = {}, .memory_size = 0x800},
  };
  // The same bytes as the code segment, so it reuses blob 0 instead of adding a fifth blob.
  if (tile == 7) file.segments.push_back({.virtual_address = 0x80000, .bytes = pattern(1000, 2)});
  return file;
}

// write_elf_directory writes one file per tile index from the callback. run appends any extra
// arguments after -o.
struct ElfFiles {
  TempDir dir;
  fs::path elf = dir / "elf";
  std::string output = (dir / "app.pkg").string();

  explicit ElfFiles(const std::function<ElfTileFile(std::uint32_t)>& tile) {
    testing_support::write_elf_directory(elf, tile);
  }
  ProcessResult run(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"package-elf-directory", elf.string(), "-o", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tarvex(args);
  }
};

// README is ignored, and t_1472.elf is not read although it holds garbage. The run logs writing
// records and a result line but no reading record.
TEST(PackageElfDirectory, BuildsOneTilePerFileWithSharedBlobs) {
  ElfFiles files(mixed_tile);
  write_file(files.elf / "README", "other files are ignored");
  write_file(files.elf / "t_1472.elf", "not read");
  ProcessResult r = files.run({"--external-syncs", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  Application app = load(files.output);
  const std::string c = "package-elf-directory";
  EXPECT_EQ(strip_timestamps(r.out),
            starting(c) + writing(c, app) +
                fmt::format("tiles=1472 uniqueBlobs=4 externalSyncs=4 output={}\n", files.output) + completed(c));
  EXPECT_EQ(r.err, "");

  // Blobs in first-seen order: code, then the data kinds of tiles 0, 1 and 2.
  ASSERT_EQ(app.blobs.size(), 4u);
  EXPECT_EQ(app.blobs[0].bytes, pattern(1000, 2));
  for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(app.blobs[1 + k].bytes, pattern(300, 10 + k));
  ASSERT_EQ(app.tiles.size(), kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    const auto& tile = app.tiles[t];
    ASSERT_EQ(tile.physical_tile, t);
    EXPECT_EQ(tile.entry_point, 0x4c010u + t);
    EXPECT_EQ(tile.command_address, 0u);
    EXPECT_EQ(tile.diagnostic_address, 0u);
    // The code segment keeps its memory size 0x1000, larger than its 1000 file bytes, while the
    // data segment's memory size equals its 300 bytes.
    std::vector<ipu::package::Segment> segments{
        {.address = 0x4c010, .memory_size = 0x1000, .blob = 0, .blob_offset = 0, .file_size = 1000, .flags = 7},
        {.address = 0x60000, .memory_size = 300, .blob = 1 + t % 3, .blob_offset = 0, .file_size = 300, .flags = 7},
    };
    if (t == 7) {
      segments.push_back(
          {.address = 0x80000, .memory_size = 1000, .blob = 0, .blob_offset = 0, .file_size = 1000, .flags = 7});
    }
    EXPECT_EQ(tile.segments, segments) << t;
  }
  // A single entry point named elf-directory, with command 0, carries the --external-syncs value.
  ASSERT_EQ(app.entry_points.size(), 1u);
  EXPECT_EQ(app.entry_points[0], (ipu::package::EntryPoint{.name = "elf-directory", .command = 0, .external_syncs = 4}));
}

// Tile 3 loses all three segments: two start below 0x4c010, one of them reaching past it, and one
// holds memory only. It stays as an empty tile rather than being refused. An explicit 0 syncs is
// kept, not replaced by the default.
TEST(PackageElfDirectory, DroppedSegmentsLeaveEmptyTilesAndZeroSyncsIsKept) {
  ElfFiles files([](std::uint32_t tile) {
    ElfTileFile file;
    if (tile == 3) {
      file.segments = {{.virtual_address = 0x4c000, .bytes = pattern(0x100, 3)},  // reaches above 0x4c010
                       {.virtual_address = 0x4c00f, .bytes = pattern(4, 3)},
                       {.virtual_address = 0x50000, .bytes = {}, .memory_size = 16}};
    } else {
      file.segments = {{.virtual_address = 0x4c010, .bytes = pattern(16, 0)}};
    }
    return file;
  });
  ProcessResult r = files.run({"--external-syncs", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tiles=1472 uniqueBlobs=1 externalSyncs=0 output="), std::string::npos) << r.out;
  Application app = load(files.output);
  EXPECT_TRUE(app.tiles[3].segments.empty());
  EXPECT_EQ(app.tiles[4].segments.size(), 1u);
  EXPECT_EQ(app.entry_points[0].external_syncs, 0u);
}

TEST(PackageElfDirectory, DefaultExternalSyncsIsOne) {
  ElfFiles files([](std::uint32_t) { return ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {1}}}}; });
  ProcessResult r = files.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load(files.output).entry_points[0].external_syncs, 1u);
}

// Each broken input fails before anything but the starting record is logged and before the output
// exists. The cases are a missing tile file, a directory in its place, a file with no object
// magic, and a segment reaching past its file.
TEST(PackageElfDirectory, MissingOrBrokenFilesStopBeforeAnyOutput) {
  ElfFiles files([](std::uint32_t) { return ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {1}}}}; });
  const std::string c = "package-elf-directory";

  fs::rename(files.elf / "t_100.elf", files.dir / "t_100.elf");
  expect_failure(files.run(), c, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(files.output));

  fs::create_directory(files.elf / "t_100.elf");
  expect_failure(files.run(), c, "Is a directory (os error 21)");
  fs::remove(files.elf / "t_100.elf");

  write_file(files.elf / "t_100.elf", "garbage, not an object file");
  expect_failure(files.run(), c, "Unknown file magic");

  testing_support::BuiltElf bad = [] {
    testing_support::ElfBuilder b({.type = 2, .entry = 0x4c010, .no_sections = true});
    b.add_load(0x4c010, {1, 2, 3, 4});
    return b.build();
  }();
  // The one segment's file size becomes 0x10000, far past the few bytes of the built file.
  bad.set_segment(0, testing_support::SegmentField::FileSize, 0x10000);
  write_file(files.elf / "t_100.elf", std::string(bad.bytes.begin(), bad.bytes.end()));
  expect_failure(files.run(), c, "Invalid ELF segment size or offset");

  expect_failure(run_tarvex({c, (files.dir / "nowhere").string(), "-o", files.output}), c,
                 "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(files.output));
}

// Output errors here come with no records before them. /dev/full fails the write as it does for
// the import.
TEST(PackageElfDirectory, OutputThatCannotBeCreatedOrWrittenFails) {
  ElfFiles files([](std::uint32_t) { return ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {1}}}}; });
  const std::string c = "package-elf-directory";
  expect_failure(run_tarvex({c, files.elf.string(), "-o", (files.dir / "no" / "such.pkg").string()}), c,
                 "No such file or directory (os error 2)");
  expect_failure(run_tarvex({c, files.elf.string(), "-o", files.dir.path().string()}), c,
                 "Is a directory (os error 21)");
  if (fs::exists("/dev/full")) {
    ProcessResult r = run_tarvex({c, files.elf.string(), "-o", "/dev/full"});
    expect_unwritable(r, c, "");
  }
}

// An address or memory size beyond 32 bits is refused while the file is read, naming the file and
// the address, rather than being cut to 32 bits.
TEST(PackageElfDirectory, SegmentsBeyondThirtyTwoBitsAreRefusedNotTruncated) {
  struct Case {
    ElfSegment segment;
    const char* error;  // a literal: a std::string here makes g++ 12 at -O3 warn of the table
  };
  const std::vector<Case> cases{
      // 0x1_0004_c010 would truncate onto 0x4c010.
      {{.virtual_address = 0x1'0004'c010ull, .bytes = {1, 2}},
       "segment at 0x10004c010 of t_9.elf does not fit 32-bit tile addresses"},
      {{.virtual_address = 0x4c010, .bytes = {1, 2}, .memory_size = 0x1'0000'0000ull},
       "segment at 0x4c010 of t_9.elf does not fit 32-bit tile addresses"},
  };
  for (const Case& c : cases) {
    ElfFiles files([&](std::uint32_t tile) {
      ElfTileFile file{.options = {.elf64 = true, .type = 2, .entry = 0x4c010}, .segments = {}};
      file.segments = {{.virtual_address = 0x4c010, .bytes = {1}}};
      if (tile == 9) file.segments = {c.segment};
      return file;
    });
    expect_failure(files.run(), "package-elf-directory", c.error);
    EXPECT_FALSE(fs::exists(files.output));
  }
  // The highest segment that fits, ending at 0xffffffff, reaches the package rules instead.
  ElfFiles edge([](std::uint32_t tile) {
    ElfTileFile file{.options = {.elf64 = true, .type = 2, .entry = 0x4c010}, .segments = {}};
    file.segments = {{.virtual_address = tile == 9 ? 0xffff'fff0ull : 0x4c010, .bytes = {1}, .memory_size = 0xf}};
    return file;
  });
  ProcessResult r = edge.run();
  EXPECT_EQ(r.err, "Error: invalid package: invalid segment on tile 9\n");
}

// Values that fit 32 bits are kept as they are, in either class, even where the segment ends
// past 0xffffffff: every file is read first, then the package rules refuse the segment and leave
// an empty output file.
TEST(PackageElfDirectory, SegmentsEndingPastThirtyTwoBitsReachThePackageRules) {
  // 0xfffffff0 + 0x11 = 0x100000001 ends past 32 bits, though address and size each fit. With
  // t_100.elf moved away, the missing file is reported and no output exists, so every file is read
  // before any rule applies. With the file back, the overflow is reported and the output is left
  // empty.
  for (const bool elf64 : {false, true}) {
    SCOPED_TRACE(elf64 ? "ELF64" : "ELF32");
    ElfFiles files([&](std::uint32_t tile) {
      ElfTileFile file{.options = {.elf64 = elf64, .type = 2, .entry = 0x4c010}, .segments = {}};
      file.segments = {{.virtual_address = 0x4c010, .bytes = {1}}};
      if (tile == 5) file.segments = {{.virtual_address = 0xffff'fff0ull, .bytes = {1, 2}, .memory_size = 0x11}};
      return file;
    });
    fs::rename(files.elf / "t_100.elf", files.dir / "t_100.elf");
    expect_failure(files.run(), "package-elf-directory", "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(files.output));

    fs::rename(files.dir / "t_100.elf", files.elf / "t_100.elf");
    ProcessResult r = files.run();
    EXPECT_EQ(r.err, "Error: invalid package: segment address overflow\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fs::file_size(files.output), 0u);
  }
}

TEST(PackageElfDirectory, RefusedPackageLeavesAnEmptyOutput) {
  struct Case {
    std::vector<ElfSegment> tile_5;
    std::string error;
  };
  for (const Case& c : {
           // 0xe7ff0 + 17 = 0xe8001 passes the end of tile memory at 0xe8000. 0x4c010 + 32 =
           // 0x4c030 overlaps the segment at 0x4c02f by one byte. Both runs truncate the old
           // output to empty.
           Case{{{.virtual_address = 0xe7ff0, .bytes = pattern(17, 1)}}, "invalid package: invalid segment on tile 5"},
           Case{{{.virtual_address = 0x4c010, .bytes = pattern(32, 1)}, {.virtual_address = 0x4c02f, .bytes = {1}}},
                "invalid package: overlapping segments on tile 5"},
       }) {
    ElfFiles files([&](std::uint32_t tile) {
      ElfTileFile file;
      file.segments = tile == 5 ? c.tile_5 : std::vector<ElfSegment>{{.virtual_address = 0x4c010, .bytes = {1}}};
      return file;
    });
    write_file(files.output, "old contents");
    ProcessResult r = files.run();
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fs::file_size(files.output), 0u);
  }
  // Overlapping segments whose sizes together pass the tile memory of the tiles with content are
  // held against the package's blob bound before their bytes are hashed; the output stays empty.
  ElfFiles overlapping([](std::uint32_t) { return ElfTileFile{}; });
  // 64 segments of 0x4000 bytes make 1 MiB on tile 5, the only tile with content, against the 624
  // KiB one tile holds. The bound is reported rather than the overlap.
  const auto hostile = testing_support::overlapping_segments_elf(64, 0x4000);
  write_file(testing_support::elf_tile_path(overlapping.elf, 5), std::string(hostile.begin(), hostile.end()));
  ProcessResult refused = overlapping.run();
  EXPECT_EQ(refused.err, "Error: invalid package: blob content exceeds the tile memory of the package\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(fs::file_size(overlapping.output), 0u);

  // One byte less reaches exactly 0xe8000 and passes; touching segments pass too.
  ElfFiles fits([](std::uint32_t tile) {
    ElfTileFile file;
    file.segments = {{.virtual_address = 0x4c010, .bytes = pattern(32, 1)}};
    if (tile == 5) file.segments.push_back({.virtual_address = 0xe7ff0, .bytes = pattern(16, 1)});
    if (tile == 6) file.segments.push_back({.virtual_address = 0x4c030, .bytes = {1}});
    return file;
  });
  EXPECT_EQ(fits.run().status, 0);
}

// Each tile is held to the package rules' segment checks before its segments are copied, and from
// the first tile they refuse no bytes are kept. What is reported stays as it was: a file that
// cannot be read first, then the bound after every file is read, then the rule that the first
// refused tile breaks.
TEST(PackageElfDirectory, RefusedTilesKeepNoBytesAndReportAsBefore) {
  // Two segments of 400 KiB over the same memory: 800 KiB where one tile holds 624 KiB.
  const Bytes overlapping = testing_support::overlapping_segments_elf(2, 400 << 10);
  // Three of 500 KiB: past the bound of two tiles.
  const Bytes overlapping_more = testing_support::overlapping_segments_elf(3, 500 << 10);
  // 1,600 of 600,000 bytes: past the bound of every tile, from a file of 677 KB.
  const Bytes overlapping_most = testing_support::overlapping_segments_elf(1600, 600'000);
  struct Case {
    std::string name;
    std::map<std::uint32_t, Bytes> files;  // tile files in place of one 1-byte segment
    bool tile_100_missing;
    std::string error;
  };
  // 0xe7ff0 + 17 = 0xe8001 ends one byte past tile memory.
  const Bytes past_the_end = testing_support::build_elf_tile({.segments = {{.virtual_address = 0xe7ff0, .bytes = pattern(17, 1)}}});
  // The rows fix the report order. A missing file comes before everything. A bound passed over all
  // tiles comes before a rule a lower tile breaks. Otherwise the lowest refused tile is named with
  // the rule it breaks.
  const std::vector<Case> cases{
      {"the tile where the sizes passed the bound", {{0, overlapping}}, false,
       "invalid package: overlapping segments on tile 0"},
      {"an earlier tile", {{0, past_the_end}, {1, overlapping_more}}, false,
       "invalid package: invalid segment on tile 0"},
      {"a missing file after the tile", {{0, overlapping}}, true, "No such file or directory (os error 2)"},
      {"a later tile", {{3, overlapping}, {4, past_the_end}}, false, "invalid package: overlapping segments on tile 3"},
      {"the bound passed after the tile", {{3, overlapping}, {7, overlapping_most}}, false,
       "invalid package: blob content exceeds the tile memory of the package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every tile not replaced holds one byte at 0x4c010, so it counts toward the bound but breaks
    // no rule.
    ElfFiles files([](std::uint32_t) { return ElfTileFile{.segments = {{.virtual_address = 0x4c010, .bytes = {1}}}}; });
    for (const auto& [tile, bytes] : c.files)
      write_file(testing_support::elf_tile_path(files.elf, tile), std::string(bytes.begin(), bytes.end()));
    if (c.tile_100_missing) fs::remove(testing_support::elf_tile_path(files.elf, 100));
    write_file(files.output, "old contents");
    ProcessResult r = files.run();
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.status, 1);
    // The output is created only once every file is read.
    EXPECT_EQ(fs::file_size(files.output), c.tile_100_missing ? 12u : 0u);
  }
}

}  // namespace
