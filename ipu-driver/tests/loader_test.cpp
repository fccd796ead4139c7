/*
 * Exercises the driver's Loader against the register-level simulator. It covers bootloader
 * extraction from ELF images, the hardware autoloader programming, tile framing, and whole
 * application loads whose write, ioctl, mapping and fence trace is compared line by line with
 * load_protocol. Helpers build synthetic bootloaders and applications. They also compute what the
 * simulated device should hold afterwards: expected_memory for each tile's memory and
 * expected_frames for the hash of the frames it received. Fault cases drive the simulator into
 * stalls or failed system calls and check that the exchange buffers and ccsr are restored and the
 * transport detached and unmapped, or, for failures before parking, never written at all.
 */
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ipu-driver/loader.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-platform/sha256.hpp"
#include "support.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"

namespace driver_test {
namespace {

using ipu::driver::ExchangeBufferGuard;
using ipu::driver::frame_tile;
using ipu::driver::Loader;
using ipu::package::Application;
using testing_support::ElfBuilder;
using testing_support::ElfOptions;
namespace xb = ipu::driver::xb;

constexpr std::uint32_t kMemoryEnd = 0xe8000;
// An image placed at 0x4c010 that is 0xe8000 - 0x4c010 = 0x9bff0 bytes long ends exactly at
// kMemoryEnd; this is the largest tile the tests build.
constexpr std::size_t kTileAtMemoryEnd = kMemoryEnd - 0x4c010;
// A ccsr with every bit set shows which bits loading clears.
constexpr std::uint32_t kInitialCcsr = 0xffffffff;

// memcpy lifts any alignment requirement on offset; the caller must keep offset + 4 inside the
// span.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

std::vector<std::uint8_t> counting_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // Byte i is (i * 7 + 1) mod 256 and starts at 1, a varying pattern, so a misplaced or shifted
  // copy fails the comparisons.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

std::vector<std::uint8_t> bootloader_elf(std::size_t bytes, bool elf64 = false) {
  // Type 2 makes an executable ELF. Its single load segment at 0x4c000 holds `bytes` counting
  // bytes, and elf64 switches the file class.
  ElfBuilder builder(ElfOptions{.elf64 = elf64, .type = 2, .entry = 0x4c000});
  builder.add_load(0x4c000, counting_bytes(bytes));
  return builder.build().bytes;
}

bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == value; });
}

// What a tile's memory must hold once loaded: its image from 0x4c010, zeros everywhere else.
std::vector<std::uint8_t> expected_memory(const Application& app, std::uint32_t physical_tile) {
  // The buffer covers 0x4c000 up to kMemoryEnd. The image starts 0x10 bytes in and is cut at the
  // end of memory if it is longer.
  std::vector<std::uint8_t> memory(kMemoryEnd - 0x4c000, 0);
  const std::vector<std::uint8_t> image = app.tile_image(physical_tile);
  std::copy_n(image.begin(), std::min(image.size(), memory.size() - 0x10), memory.begin() + 0x10);
  return memory;
}

// The frames the device must have received for a tile: its image padded to 0x4134 bytes, then
// with zeros to whole frames, as the SHA-256 of their payloads.
sim::LoadedTile expected_frames(const Application& app, std::uint32_t physical_tile) {
  std::vector<std::uint8_t> payload = app.tile_image(physical_tile);
  if (payload.size() < 0x4134) payload.resize(0x4134, 0);
  // Short images are padded to 0x4134 bytes, then rounded up to whole 992-byte payloads. For
  // example, a 100-byte image becomes 16692 bytes, (16692 + 991) / 992 = 17 frames, and 16864
  // payload bytes.
  const std::size_t frames = (payload.size() + 991) / 992;
  payload.resize(frames * 992, 0);
  return {static_cast<std::uint16_t>(physical_tile), static_cast<std::uint32_t>(frames),
          ipu::platform::to_hex(ipu::platform::sha256(payload))};
}

// Runs `action` once, at the first moment of device time at which `ready` holds.
void when(sim::Simulator& device, std::function<bool()> ready, std::function<void()> action) {
  // Polls once per microsecond of simulated time by scheduling itself again. device is captured by
  // reference and must outlive every pending callback, while ready and action are copied into each
  // one.
  device.after(std::chrono::microseconds(1), [&device, ready, action] {
    if (ready()) {
      action();
    } else {
      when(device, ready, action);
    }
  });
}

class LoaderTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Every LoaderTest starts from this all-ones ccsr, and expect_restored compares against it.
    sim().poke(ipu::driver::reg::kCcsr, kInitialCcsr);
  }

  // The exchange buffers and ccsr hold their operational and saved values, and nothing is
  // attached.
  void expect_restored() {
    // The first eight buffers return to xb::control(0) = 0x2 and the other eight to xb::control(1)
    // = 0x20820a, the values ExchangeBufferTest pins.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(sim().peek(xb::address(i)), i < 8 ? 0x2u : 0x20820au) << i;
    EXPECT_EQ(sim().peek(ipu::driver::reg::kCcsr), kInitialCcsr);
    EXPECT_TRUE(sim().attached_buffers().empty());
  }
};

TEST(ExchangeBufferTest, RegisterAddressesAndControlValues) {
  // The registers form two banks of eight, spaced 0x400 apart: 0x5404 to 0x7004 and 0x1b804 to
  // 0x1d404.
  EXPECT_EQ(xb::address(0), 0x5404u);
  EXPECT_EQ(xb::address(7), 0x7004u);
  EXPECT_EQ(xb::address(8), 0x1b804u);
  EXPECT_EQ(xb::address(15), 0x1d404u);
  EXPECT_EQ(xb::control(0), 0x2u);
  EXPECT_EQ(xb::control(1), 0x20820au);
  // Setting the 0x40 bit of the argument leaves the control value unchanged.
  EXPECT_EQ(xb::control(0x40 | 1), 0x20820au);
  EXPECT_EQ(xb::kParked, 0x7fffffau);
}

TEST(FrameTileTest, FramesCarryIndexTileFlagsPayloadAndTrailer) {
  const std::vector<std::uint8_t> exact = counting_bytes(992);
  // 992 payload bytes fill one 1024-byte frame exactly: a 16-byte header, then the payload, then a
  // 16-byte trailer of 0xff.
  const std::vector<std::uint8_t> one = frame_tile(0x1234, exact);
  ASSERT_EQ(one.size(), 1024u);
  // Read as little-endian words, the header holds frame index 0, tile 0x1234, 0x08000000 at offset
  // 8, and then zero.
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin(), one.begin() + 16),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), one.begin() + 16));
  EXPECT_TRUE(all_bytes(std::span(one).subspan(1008), 0xff));

  const std::vector<std::uint8_t> over = counting_bytes(993);
  // 993 bytes need a second frame. Its header carries index 1, and its payload is the one
  // remaining byte followed by 991 zeros.
  const std::vector<std::uint8_t> two = frame_tile(7, over);
  ASSERT_EQ(two.size(), 2048u);
  EXPECT_EQ(le32(two, 0), 0u);
  EXPECT_EQ(le32(two, 8), 0u);
  EXPECT_EQ(le32(two, 1024), 1u);
  EXPECT_EQ(le32(two, 1028), 7u);
  EXPECT_EQ(le32(two, 1032), 0x08000000u);
  EXPECT_EQ(two[1024 + 16], over[992]);
  EXPECT_TRUE(all_bytes(std::span(two).subspan(1024 + 17, 991), 0));
  EXPECT_TRUE(all_bytes(std::span(two).subspan(2048 - 16), 0xff));

  // An empty image is an error rather than an empty result.
  EXPECT_EQ(error_of<DriverError>([] { (void)frame_tile(0, {}); }).message(), "invalid device data: cannot frame empty tile image");
}

struct BootloaderCase {
  const char* name;
  std::vector<std::uint8_t> elf;
  std::optional<std::size_t> image_bytes;  // accepted: the padded length
  std::string error;
};

std::vector<BootloaderCase> bootloader_cases() {
  std::vector<BootloaderCase> cases;
  // An accepted image is the segment's file bytes padded with zeros to a multiple of 0x400, so
  // 0x401 becomes 0x800 and 1 becomes 0x400; anything over 0x1000 is rejected.
  cases.push_back({"exactly_0x1000", bootloader_elf(0x1000), 0x1000, ""});
  cases.push_back({"elf64", bootloader_elf(0x400, true), 0x400, ""});
  cases.push_back({"padded_0x401", bootloader_elf(0x401), 0x800, ""});
  cases.push_back({"one_byte", bootloader_elf(1), 0x400, ""});
  cases.push_back({"over_0x1000", bootloader_elf(0x1001), std::nullopt,
                   "invalid device data: bootloader exceeds descriptor area"});
  {
    // Only the memory size decides: a qualifying segment may have fewer file bytes.
    ElfBuilder b(ElfOptions{.type = 2});
    // A segment at 0x4c000 with memory size 0 does not count, and the 0x50000 segment is at
    // another address, so no segment qualifies.
    b.add_load(0x4c000, {}, 0);
    b.add_load(0x50000, counting_bytes(0x400));
    cases.push_back({"memory_size_0_ignored", b.build().bytes, std::nullopt,
                     "invalid device data: missing bootloader segment"});
  }
  {
    ElfBuilder b(ElfOptions{.type = 2});
    // Memory size 0x100 qualifies the segment, but with no file bytes the image would be empty.
    b.add_load(0x4c000, {}, 0x100);
    cases.push_back({"no_file_bytes", b.build().bytes, std::nullopt, "invalid device data: empty bootloader segment"});
  }
  {
    ElfBuilder b(ElfOptions{.elf64 = true, .type = 2});
    b.add_load(0x4c000, {}, 0x100);
    // The expected message reports the duplicate rather than the second segment's 0x2000 bytes,
    // which would exceed 0x1000.
    b.add_load(0x4c000, counting_bytes(0x2000));
    cases.push_back({"two_segments", b.build().bytes, std::nullopt,
                     "invalid device data: multiple bootloader load segments"});
  }
  {
    ElfBuilder b(ElfOptions{.type = 2});
    // The image length follows the 0x100 file bytes padded to 0x400, not the 0x800 memory size,
    // and the 0x60000 segment is skipped.
    b.add_load(0x4c000, counting_bytes(0x100), 0x800);
    b.add_load(0x60000, counting_bytes(0x100));
    cases.push_back({"other_segments_ignored", b.build().bytes, 0x400, ""});
  }
  // Cases with neither image_bytes nor an error string only need some error of the ELF kind.
  cases.push_back({"not_elf", counting_bytes(64), std::nullopt, ""});
  {
    std::vector<std::uint8_t> truncated = bootloader_elf(0x400);
    truncated.resize(truncated.size() - 0x200);
    cases.push_back({"truncated", truncated, std::nullopt, ""});
  }
  {
    auto built = [] {
      ElfBuilder b(ElfOptions{.type = 2});
      b.add_load(0x4c000, counting_bytes(0x400));
      return b.build();
    }();
    // An offset this close to 2^32 points the segment's data far past the end of the file.
    built.set_segment(0, testing_support::SegmentField::Offset, 0xfffffff0);
    cases.push_back({"corrupt_offset", built.bytes, std::nullopt, "ELF error: Invalid ELF segment size or offset"});
  }
  return cases;
}

class BootloaderElfTest : public SimTest, public ::testing::WithParamInterface<BootloaderCase> {};

TEST_P(BootloaderElfTest, TakesTheOneSegmentAt0x4c000) {
  const BootloaderCase& c = GetParam();
  const Device device = open_quiet();
  if (c.image_bytes) {
    const Loader loader(device, c.elf);
    ASSERT_EQ(loader.bootloader().size(), *c.image_bytes);
    const ipu::platform::elf::Object object = ipu::platform::elf::Object::parse(c.elf);
    std::span<const std::uint8_t> file_bytes;
    // Picks the segment at 0x4c000 with a nonzero memory size, so the test can check that the
    // image begins with its file bytes and holds only zeros after them.
    for (const auto& header : object.program_headers()) {
      if (header.virtual_address == 0x4c000 && header.memory_size != 0) file_bytes = object.segment_data(header);
    }
    EXPECT_TRUE(std::equal(file_bytes.begin(), file_bytes.end(), loader.bootloader().begin()));
    EXPECT_TRUE(all_bytes(loader.bootloader().subspan(file_bytes.size()), 0));
  } else {
    const DriverError error = error_of<DriverError>([&] { const Loader loader(device, c.elf); });
    if (c.error.empty()) {
      EXPECT_EQ(error.kind(), DriverError::Kind::Elf) << error.message();
      EXPECT_TRUE(error.message().starts_with("ELF error: ")) << error.message();
    } else {
      EXPECT_EQ(error.message(), c.error);
    }
  }
  // Parsing the bootloader produces no device event, whether it is accepted or rejected.
  EXPECT_TRUE(sim().events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BootloaderElfTest, ::testing::ValuesIn(bootloader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, AutoloaderSequenceFor0x400Bytes) {
  const Device device = open_quiet();
  const Loader loader(device, bootloader_elf(0x400));
  loader.install_bootloader(64);
  // The sequence writes 0 to 0x2068, then feeds the image word by word through 0x2070. After every
  // 32nd word the host reads 0x2068 and sees 0.
  std::vector<std::string> expected = {"write 0x2068 0x0"};
  const auto image = loader.bootloader();
  for (std::size_t word = 0; word < 256; ++word) {
    expected.push_back(fmt::format("write 0x2070 0x{:x}", le32(image, 4 * word)));
    if (word % 32 == 31) expected.push_back("read 0x2068 = 0x0");
  }
  // For one 0x400 block and 64 tiles, the first step writes 0x206c = 0x2000000 | 1 << 10 and then
  // 0x2068 = 0x10013f. The second writes 0x206c = 0x209c000 | 1 and then 0x2068 = (64 - 1) << 9 |
  // 0x13f = 0x7f3f.
  expected.push_back("write 0x206c 0x2000400");
  expected.push_back("write 0x2068 0x10013f");
  std::vector<std::string> trace = sim().trace();
  ASSERT_GE(trace.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + expected.size()), expected);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tail;
  const auto writes = sim().writes();
  tail.assign(writes.end() - 2, writes.end());
  EXPECT_EQ(tail, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x206c, 0x209c001}, {0x2068, 0x7f3f}}));
  // The count is one zero write, 256 data words and four programming writes.
  EXPECT_EQ(writes.size(), 256u + 5);
  // Waited for the busy bit to clear after both steps.
  EXPECT_EQ(sim().peek(0x2068) & 0x100, 0u);
}

TEST_F(LoaderTest, AutoloaderValuesScaleWithImageAndTiles) {
  const Device device = open_quiet();
  const Loader loader(device, bootloader_elf(0xc01));
  // 0xc01 bytes pad to 0x1000, which is four 0x400 blocks. That gives 0x2001000 and 0x209c004, and
  // 1472 tiles give (1471 << 9) | 0x13f.
  loader.install_bootloader(1472);
  const auto writes = sim().writes();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> programming = {
      {0x206c, 0x2001000}, {0x2068, 0x10013f}, {0x206c, 0x209c004}, {0x2068, (1471u << 9) | 0x13f}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  for (const auto& write : writes) {
    // Drops the data words and the opening zero write, which leaves only the programming pairs.
    if (write.first != 0x2070 && !(write.first == 0x2068 && write.second == 0)) found.push_back(write);
  }
  EXPECT_EQ(found, programming);
  EXPECT_EQ(writes.size(), 0x1000u / 4 + 5);
}

// The protocol of one load, without reads and sleeps: bootloader, 0x3044, transport, parked
// exchange buffers, one fenced mark per batch, the sentinel, the final mark, the restore, the
// detach and unmap.
std::vector<std::string> load_protocol(std::size_t tiles, std::uint32_t final_mark,
                                       std::span<const std::uint8_t> bootloader) {
  std::vector<std::string> out = {"write 0x2068 0x0"};
  for (std::size_t word = 0; word < bootloader.size() / 4; ++word)
    out.push_back(fmt::format("write 0x2070 0x{:x}", le32(bootloader, 4 * word)));
  // blocks counts 0x400-byte units of the already padded image.
  const std::size_t blocks = bootloader.size() / 0x400;
  out.push_back(fmt::format("write 0x206c 0x{:x}", 0x2000000 | blocks << 10));
  out.push_back("write 0x2068 0x10013f");
  out.push_back(fmt::format("write 0x206c 0x{:x}", 0x209c000 | blocks));
  out.push_back(fmt::format("write 0x2068 0x{:x}", (tiles - 1) << 9 | 0x13f));
  out.push_back("write 0x3044 0x800");
  out.push_back("map host 0x2842000");
  // The transport is the second mapping, after the configuration BAR.
  out.push_back("ioctl 0xc008ed0b index=0 size=0x2842000 mapping=2+0x0");
  for (std::size_t i = 0; i < 16; ++i) out.push_back(fmt::format("write 0x{:x} 0x7fffffa", xb::address(i)));
  // 0x2000 gets 0xfffffbfd, which differs from the all-ones initial value only in bits 0x402; each
  // restore round below writes 0xffffffff back.
  out.push_back("write 0x2000 0xfffffbfd");
  for (std::size_t i = 0; i < 8; ++i) out.push_back(fmt::format("write 0x{:x} 0x2", xb::address(i)));
  // Writes tiles / 64 batch marks plus one for the sentinel, each preceded by a fence.
  for (std::size_t batch = 0; batch < tiles / 64 + 1; ++batch) {
    out.push_back("fence");
    out.push_back("write 0x302c 0x1");
  }
  out.push_back(fmt::format("write 0x302c 0x{:x}", final_mark));
  // The restore is written twice, each round covering all sixteen buffers and then 0x2000.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 16; ++i)
      out.push_back(fmt::format("write 0x{:x} 0x{:x}", xb::address(i), i < 8 ? 0x2 : 0x20820a));
    out.push_back("write 0x2000 0xffffffff");
  }
  out.push_back("ioctl 0xc008ed0c 0");
  out.push_back("unmap host 0x2842000");
  return out;
}

std::vector<std::size_t> mixed_sizes(std::size_t tiles) {
  // Padded to 0x4134, whole frames, one byte over whole frames, larger, and the last tile
  // reaching the end of tile memory.
  static constexpr std::size_t pattern[] = {100, 992, 992 * 17, 992 * 17 + 1, 993, 40000, 0x4134};
  std::vector<std::size_t> sizes;
  // Cycles through the seven sizes, then forces the last tile to end exactly at kMemoryEnd.
  for (std::size_t i = 0; i < tiles; ++i) sizes.push_back(pattern[i % std::size(pattern)]);
  sizes.back() = kTileAtMemoryEnd;
  return sizes;
}

struct LoadCase {
  std::size_t tiles;
  std::uint32_t final_mark;
  // The value the device must see. With final_mark 0 the cases expect one mark per batch, tiles /
  // 64; otherwise they expect final_mark itself.
  std::uint32_t sent_mark;
  friend void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << fmt::format("{} tiles, final mark {} (sent {})", c.tiles, c.final_mark, c.sent_mark);
  }
};

class LoadTest : public LoaderTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, DeviceFindsEveryTileFramedInItsBatch) {
  const LoadCase& c = GetParam();
  Application app = testing_support::loadable_application(mixed_sizes(c.tiles), c.tiles);
  // Zero-filled memory after a segment's file bytes is part of the image.
  app.tiles[2].segments[0].memory_size += 5000;
  // Segments out of address order, one crossing frame boundaries, with gaps between them: in
  // batch 0 over a transport still all zero, and in batch 1 where batch 0 left the data of its
  // tile 5 in the transport, which the gaps must not show.
  const std::size_t far = app.add_blob(testing_support::random_bytes(2500, 77));
  const std::size_t near = app.add_blob(testing_support::random_bytes(1000, 78));
  // Tile 3 falls in batch 0 and tile 69 in batch 1; cases with fewer tiles skip the ones they
  // lack.
  for (const std::size_t gapped : {std::size_t{3}, std::size_t{64 + 5}}) {
    if (gapped >= c.tiles) continue;
    // 0x4c010 + 1000 = 0x4c3f8, so the third segment continues where the second ends. Its 2000
    // bytes cover image offsets 1000 to 3000, crossing the frame boundaries at 1984 and 2976, and
    // include 16 zero bytes past its 1984 file bytes. The 0x50001 segment leaves a gap before it.
    app.tiles[gapped].segments = {
        {.address = 0x50001, .memory_size = 2600, .blob = far, .file_size = 2500, .flags = 7},
        {.address = 0x4c010, .memory_size = 1000, .blob = near, .file_size = 1000, .flags = 7},
        {.address = 0x4c3f8, .memory_size = 2000, .blob = far, .blob_offset = 100, .file_size = 1984, .flags = 7}};
  }
  {
    const Device device = open_quiet();
    const Loader loader(device, bootloader_elf(0x800));
    LogCapture logs;
    loader.load(app, c.final_mark);
    EXPECT_EQ(sim().trace({Kind::Write, Kind::Ioctl, Kind::Map, Kind::Unmap, Kind::Fence}),
              load_protocol(c.tiles, c.sent_mark, loader.bootloader()));
    expect_restored();
    EXPECT_EQ(sim().bootloader(), std::vector<std::uint8_t>(loader.bootloader().begin(), loader.bootloader().end()));
    EXPECT_EQ(sim().bootloader_tiles(), c.tiles);
    EXPECT_EQ(sim().final_mark(), c.sent_mark);
    ASSERT_EQ(sim().loaded_tiles().size(), c.tiles);
    for (std::size_t i = 0; i < c.tiles; ++i) {
      const std::uint32_t tile = app.tiles[i].physical_tile;
      // loaded_tiles is in load order, so entry i must match app.tiles[i] in physical tile, frame
      // count and payload hash.
      ASSERT_EQ(sim().loaded_tiles()[i], expected_frames(app, tile)) << i;
      const auto memory = sim().tile_memory(static_cast<std::uint16_t>(tile));
      ASSERT_TRUE(std::ranges::equal(memory, expected_memory(app, tile))) << tile;
    }

    const auto& records = logs.records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front()["fields"]["message"], "loading application");
    EXPECT_EQ(records.front()["fields"]["tile_count"], c.tiles);
    EXPECT_EQ(records.front()["fields"]["final_mark"], c.final_mark);
    EXPECT_EQ(records.back()["fields"]["message"], "application loaded and initial synchronization completed");
    EXPECT_EQ(records.back()["fields"]["tile_count"], c.tiles);
    std::size_t batches = 0;
    for (const auto& record : records) {
      if (record["fields"]["message"] != "submitting application tile batch") continue;
      // Batches are logged in order, numbered from 0, with first_tile at 64 per batch.
      EXPECT_EQ(record["fields"]["batch"], batches);
      EXPECT_EQ(record["fields"]["first_tile"], 64 * batches);
      ++batches;
    }
    EXPECT_EQ(batches, c.tiles / 64);
  }
  // Leaving the scope destroys the device and loader, after which the simulator holds no mappings
  // or descriptors.
  EXPECT_EQ(sim().live_mappings(), 0u);
  EXPECT_EQ(sim().open_descriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadTest,
                         ::testing::Values(LoadCase{64, 0, 1}, LoadCase{128, 0, 2}, LoadCase{1472, 0, 23},
                                           LoadCase{128, 0xffff, 0xffff}),
                         [](const auto& info) {
                           return fmt::format("tiles{}_mark{}", info.param.tiles, info.param.final_mark);
                         });

TEST_F(LoaderTest, TransportBytesOfEachBatchAreLogged) {
  // One batch of small tiles after one of large ones: the second's log shows its own end.
  std::vector<std::size_t> sizes(128, 100);
  // The first 64 tiles are 50000 bytes each and the other 64 are 100 bytes each.
  for (std::size_t i = 0; i < 64; ++i) sizes[i] = 50000;
  const Application app = testing_support::loadable_application(sizes, 3);
  const Device device = open_quiet();
  LogCapture logs("ipu_driver=debug");
  Loader(device, bootloader_elf(0x400)).load(app, 0);
  // The device found zeros after the second batch's frames.
  EXPECT_EQ(sim().loaded_tiles().size(), 128u);
  std::vector<std::uint64_t> transport_bytes;
  for (const auto& record : logs.records()) {
    if (record["fields"]["message"] == "submitting application tile batch")
      transport_bytes.push_back(record["fields"]["transport_bytes"]);
  }
  // 50000 bytes need (50000 + 991) / 992 = 51 frames, and 100 bytes padded to 0x4134 need 17. Each
  // frame takes 1024 transport bytes, and each batch adds 0x1000.
  EXPECT_EQ(transport_bytes, (std::vector<std::uint64_t>{0x1000 + 64 * 51 * 1024, 0x1000 + 64 * 17 * 1024}));
}

TEST_F(LoaderTest, TileCountMustBeWholeBatchesUpTo2048) {
  const Device device = open_quiet();
  const Loader loader(device, bootloader_elf(0x400));
  // 65 and 63 are not multiples of 64, and 2112 = 33 * 64 exceeds the 2048-tile limit.
  for (const std::size_t tiles : {65, 2112, 63}) {
    const Application app = testing_support::loadable_application(std::vector<std::size_t>(tiles, 16), tiles);
    EXPECT_EQ(error_of<DriverError>([&] { loader.load(app, 0); }).message(),
              "invalid device data: tile count is not complete loader batches")
        << tiles;
  }
  // Rejected tile counts fail before any device access.
  EXPECT_TRUE(sim().events().empty());
  const Application full = testing_support::loadable_application(std::vector<std::size_t>(2048, 16), 1);
  loader.load(full, 0);
  EXPECT_EQ(sim().loaded_tiles().size(), 2048u);
  // 2048 tiles make 2048 / 64 = 32 batches, so final mark 0 sends 32.
  EXPECT_EQ(sim().final_mark(), 32u);
}

TEST_F(LoaderTest, PackageRulesAreCheckedBeforeTheDevice) {
  const Device device = open_quiet();
  Application app = testing_support::loadable_application(std::vector<std::size_t>(64, 16), 1);
  // Gives tile 9 physical tile 3, which the error then reports as a duplicate.
  app.tiles[9].physical_tile = 3;
  const DriverError error = error_of<DriverError>([&] { Loader(device, bootloader_elf(0x400)).load(app, 0); });
  EXPECT_EQ(error.message(), "package error: invalid package: duplicate physical tile 3");
  EXPECT_EQ(error.kind(), DriverError::Kind::Package);
  // Validation fails before any device event, even before the bootloader is installed.
  EXPECT_TRUE(sim().events().empty());
}

// Every failure after the transport exists leaves index 0 detached, the transport unmapped and,
// once the exchange buffers were parked, them and ccsr restored.
struct FaultCase {
  const char* name;
  // arrange runs before the device is opened, so it can set simulator faults or edit the
  // application.
  std::function<void(sim::Simulator&, Application&)> arrange;
  std::uint32_t final_mark;
  const char* error;
  friend void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<FaultCase> fault_cases() {
  return {
      {"first_batch", [](sim::Simulator& s, auto&) { s.faults().stall_mark = 1; }, 0,
       "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"second_batch", [](sim::Simulator& s, auto&) { s.faults().stall_mark = 2; }, 0,
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"before_sentinel",
       [](sim::Simulator& s, auto&) {
         // Once the host has seen the last batch answered, the device raises the mark itself.
         when(
             s,
             [&s] {
               // The condition holds once both batch marks of the 128-tile load have been written
               // and the host's latest access to 0x302c is a read that saw 0.
               std::size_t marks = 0;
               const sim::Event* last = nullptr;
               for (const sim::Event& event : s.events()) {
                 if (event.offset != 0x302c || (event.kind != Kind::Read && event.kind != Kind::Write)) continue;
                 last = &event;
                 if (event.kind == Kind::Write && event.value != 0) ++marks;
               }
               return marks == 2 && last->kind == Kind::Read && last->value == 0;
             },
             [&s] { s.poke(0x302c, 9); });
       },
       0, "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 9"},
      {"sentinel", [](sim::Simulator& s, auto&) { s.faults().stall_mark = 3; }, 0,
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"initial_sync", [](sim::Simulator& s, auto&) { s.faults().stall_mark = 4; }, 0x1234,
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 4660"},
      {"final_mark_range", [](auto&, auto&) {}, 0x10000, "invalid device data: HSP mark out of range"},
      {"tile_start", [](auto&, Application& app) { app.tiles[64 + 5].segments[0].address = 0x4c014; }, 0,
       "invalid device data: tile 69 does not begin at secondary-loader address 0x4c010"},
      {"batch_too_large",
       [](auto&, Application& app) {
         // Gives every tile of batch 1 the largest image, so that batch alone is too big for the
         // transport.
         const std::size_t big = app.add_blob(std::vector<std::uint8_t>(kTileAtMemoryEnd, 0x5a));
         for (std::size_t i = 64; i < 128; ++i) {
           app.tiles[i].segments[0].blob = big;
           app.tiles[i].segments[0].file_size = app.tiles[i].segments[0].memory_size =
               static_cast<std::uint32_t>(kTileAtMemoryEnd);
         }
       },
       0, "invalid device data: tile batch exceeds transport"},
  };
}

class LoadFaultTest : public LoaderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LoadFaultTest, RestoresDetachesAndUnmaps) {
  const FaultCase& c = GetParam();
  // 128 tiles of 2000 bytes make two batches, so stall_mark values 1 to 4 stall batch 0, batch 1,
  // the sentinel and the initial sync in turn.
  Application app = testing_support::loadable_application(std::vector<std::size_t>(128, 2000), 5);
  c.arrange(sim(), app);
  {
    const Device device = open_quiet();
    EXPECT_EQ(error_of<DriverError>([&] { Loader(device, bootloader_elf(0x400)).load(app, c.final_mark); }).message(), c.error);
    expect_restored();
    const auto calls = system_calls();
    ASSERT_GE(calls.size(), 2u);
    // On every fault the last two system calls are the detach and then the unmap.
    EXPECT_EQ(calls[calls.size() - 2], "ioctl 0xc008ed0c 0");
    EXPECT_EQ(calls.back(), "unmap host 0x2842000");
    // The one mapping still live is the device's configuration BAR, which stays until the device
    // is destroyed below.
    EXPECT_EQ(sim().live_mappings(), 1u);
  }
  EXPECT_EQ(sim().live_mappings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, LoadFaultTest, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stalled device: the wait after the write that started it gives up at its own limit of
// simulated time, polling every 100 us.
TEST_F(LoaderTest, EachWaitGivesUpAtItsLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(sim::Faults&)> stall;
    std::pair<std::uint32_t, std::uint32_t> started_by;  // the write the wait follows
    std::uint32_t polled;
    std::chrono::nanoseconds limit;
    const char* error;
  };
  // Each limit is measured from the write that started the wait to the last poll of the polled
  // register.
  const Case cases[] = {
      {"autoloader", [](sim::Faults& f) { f.autoloader_stays_busy = true; }, {0x2068, 0x10013f}, 0x2068, 2s,
       "device timeout: hardware autoloader"},
      {"batch_mark", [](sim::Faults& f) { f.stall_mark = 1; }, {0x302c, 1}, 0x302c, 10s,
       "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1"},
  };
  const Application app = testing_support::loadable_application(std::vector<std::size_t>(64, 100), 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh simulator, so faults and events from the previous case do not
    // carry over.
    sim_ = &sim::reset();
    c.stall(sim().faults());
    const Device device = open_quiet();
    EXPECT_EQ(error_of<DriverError>([&] { Loader(device, bootloader_elf(0x400)).load(app, 0); }).message(), c.error);
    const auto& events = sim().events();
    const auto start = std::find_if(events.begin(), events.end(), [&](const sim::Event& e) {
      return e.kind == Kind::Write && std::pair(e.offset, e.value) == c.started_by;
    });
    const auto last = std::find_if(events.rbegin(), events.rend(), [&](const sim::Event& e) {
      return e.kind == Kind::Read && e.offset == c.polled;
    });
    ASSERT_NE(start, events.end());
    ASSERT_NE(last, events.rend());
    // The last read is the first at or after the deadline; reads take 1 us.
    EXPECT_GE(last->at - start->at, c.limit);
    EXPECT_LT(last->at - start->at, c.limit + 102us);
  }
}

TEST_F(LoaderTest, FailuresBeforeTheGuardLeaveRegistersAlone) {
  const Application app = testing_support::loadable_application(std::vector<std::size_t>(64, 100), 9);
  expect_clean_ = false;  // each case checks its own device
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
    std::vector<std::string> calls;
    std::pair<std::uint32_t, std::uint32_t> last_write;
  };
  // last_write is the final register write before the failure, and calls lists the host-buffer
  // system calls the case expects.
  const Case cases[] = {
      {"first_autoloader_wait", [&] { sim().faults().autoloader_stays_busy = true; },
       "device timeout: hardware autoloader", {}, {0x2068, 0x10013f}},
      {"second_autoloader_wait",
       [&] {
         // Only the step that places the bootloader into the tiles never ends.
         when(
             sim(),
             [this] {
               const auto writes = sim().writes();
               // 0x209c001 begins the second autoloader step for one 0x400 block, so only that
               // step stalls.
               return !writes.empty() && writes.back() == std::pair<std::uint32_t, std::uint32_t>{0x206c, 0x209c001};
             },
             [this] { sim().faults().autoloader_stays_busy = true; });
       },
       "device timeout: hardware autoloader", {}, {0x2068, 0x7f3f}},
      {"transport_mapping", [&] { sim().faults().host_buffer_map_error = ENOMEM; },
       "allocate pinned host buffer: Cannot allocate memory (os error 12)", {"map host 0x2842000 -> -1 (errno 12)"},
       {0x3044, 0x800}},
      {"attach",
       [&] { sim().faults().ioctls.push_back({ipu::driver::request::kAttachHostBuffer, 1, EFAULT}); },
       "attach host buffer: Bad address (os error 14)", {"map host 0x2842000", "attach", "unmap host 0x2842000"},
       {0x3044, 0x800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_ = &sim::reset();
    c.arrange();
    {
      const Device device = open_quiet();
      EXPECT_EQ(error_of<DriverError>([&] { Loader(device, bootloader_elf(0x400)).load(app, 0); }).message(), c.error);
      // Neither parked nor restored.
      for (const auto& [offset, value] : sim().writes()) {
        for (std::size_t i = 0; i < 16; ++i) EXPECT_NE(offset, xb::address(i));
        EXPECT_NE(offset, ipu::driver::reg::kCcsr);
      }
      std::vector<std::string> calls;
      // Attach ioctl lines carry sizes and mapping details, so they are reduced to the word
      // "attach" for comparison.
      for (std::string line : system_calls()) calls.push_back(line.starts_with("ioctl 0xc008ed0b") ? "attach" : line);
      EXPECT_EQ(calls, c.calls);
      // The last write shows how far each load got: one of the two autoloader steps, or the 0x3044
      // write that comes before the transport is mapped.
      EXPECT_EQ(sim().writes().back(), c.last_write);
      EXPECT_TRUE(sim().attached_buffers().empty());
    }
    EXPECT_EQ(sim().live_mappings(), 0u);
    EXPECT_EQ(sim().violations(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace driver_test
