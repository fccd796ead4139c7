/*
 * Exercises the simulator's model of the autoloader: capture of the bootloader words and the tile
 * count, the busy bit's timing and a stuck-busy fault, and the violations reported when the write
 * sequence breaks its rules. The raw writes use the values Loader::install_bootloader computes for
 * a 0x400-byte bootloader: 256 data words to 0x2070, copy zone 0x2000400 in 0x206c, copy control
 * 0x10013f in 0x2068, and tile control 0x7f3f for 64 tiles.
 */
#include <chrono>
#include <string>
#include <vector>

#include "boot_sequence.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using namespace std::chrono_literals;

TEST_F(SimTest, AutoloaderCapturesTheBootloaderAndTheTileCount) {
  const Device device = open_quiet();
  boot::install_bootloader(device, 128, 0x800);
  ASSERT_EQ(sim().bootloader().size(), 0x800u);
  EXPECT_EQ(std::vector<std::uint8_t>(sim().bootloader().begin(), sim().bootloader().begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x07, 0xb0, 0x01, 0x00, 0x07, 0xb0}));
  EXPECT_EQ(sim().bootloader()[0x7fc], 0xff);
  EXPECT_EQ(sim().bootloader_tiles(), 128u);
}

TEST_F(SimTest, AutoloaderBusyBitHoldsForItsTimeOrForEver) {
  const Device device = open_quiet();
  device.write_config(0x2068, 0);
  for (std::uint32_t word = 0; word < 256; ++word) device.write_config(0x2070, word);
  device.write_config(0x206c, 0x2000400);
  // 0x10013f is the copy control for 256 words: 0x100100 | ((256 - 1) & 0x3f).
  device.write_config(0x2068, 0x10013f);
  EXPECT_EQ(device.read_config(0x2068), 0x10013fu);
  sim().advance(297us);
  EXPECT_EQ(device.read_config(0x2068), 0x10013fu);  // each access takes a microsecond
  EXPECT_EQ(device.read_config(0x2068), 0x10003fu);
  sim().faults().autoloader_stays_busy = true;
  device.write_config(0x206c, 0x209c001);
  // 0x7f3f = 63 << 9 | 0x100 | 0x3f, so the captured tile count is 63 + 1 = 64 even though this
  // step never finishes.
  device.write_config(0x2068, 0x7f3f);
  sim().advance(3s);
  EXPECT_EQ(device.read_config(0x2068), 0x7f3fu);
  EXPECT_EQ(sim().bootloader_tiles(), 64u);
}

// PrintTo makes gtest print only the case's name instead of its write and violation vectors.
struct AutoloaderCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  std::vector<std::string> violations;
  friend void PrintTo(const AutoloaderCase& c, std::ostream* out) { *out << c.name; }
};

class AutoloaderRuleTest : public SimTest, public ::testing::WithParamInterface<AutoloaderCase> {};

// Builds a rule case that first resets the control, captures `words` data words of 0x11, then
// appends the case's own writes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> capture_then(
    std::size_t words, std::vector<std::pair<std::uint32_t, std::uint32_t>> rest) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes{{0x2068, 0}};
  for (std::size_t i = 0; i < words; ++i) writes.emplace_back(0x2070, 0x11);
  writes.insert(writes.end(), rest.begin(), rest.end());
  return writes;
}

TEST_P(AutoloaderRuleTest, ReportsTheBrokenRule) {
  expect_clean_ = false;
  const Device device = open_quiet();
  for (const auto& [offset, value] : GetParam().writes) device.write_config(offset, value);
  EXPECT_EQ(sim().violations(), GetParam().violations);
}

// Each case breaks one rule: data before the reset write, data while the copy is busy, a copy zone
// for 0x800 bytes after a 0x400-byte capture, 255 words (0x3fc bytes) or 1280 words (0x1400 bytes,
// 5 KiB) outside 1 to 4 whole KiB, a copy control without the last-word bits, and a tile step
// written before any copy. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Rules, AutoloaderRuleTest,
    ::testing::Values(
        AutoloaderCase{"data_before_reset",
                       {{0x2070, 1}},
                       {"autoloader data written outside the capture after the reset write"}},
        AutoloaderCase{"data_while_busy",
                       capture_then(256, {{0x206c, 0x2000400}, {0x2068, 0x10013f}, {0x2070, 5}}),
                       {"autoloader register 0x2070 written while the autoloader is busy"}},
        AutoloaderCase{"copy_zone_for_another_length",
                       capture_then(256, {{0x206c, 0x2000800}}),
                       {"autoloader copy zone 0x2000800, expected 0x2000400 for 0x400 bootloader bytes"}},
        AutoloaderCase{"partial_kib",
                       capture_then(255, {{0x206c, 0x2000400}}),
                       {"autoloader captured 0x3fc bootloader bytes, not 1 to 4 whole KiB"}},
        AutoloaderCase{"too_long",
                       capture_then(1280, {{0x206c, 0x2001400}}),
                       {"autoloader captured 0x1400 bootloader bytes, not 1 to 4 whole KiB"}},
        AutoloaderCase{"copy_control_wrong",
                       capture_then(256, {{0x206c, 0x2000400}, {0x2068, 0x100100}}),
                       {"autoloader copy control 0x100100, expected 0x10013f"}},
        AutoloaderCase{"tile_step_before_copy",
                       capture_then(256, {{0x2068, 0x7f3f}}),
                       {"autoloader control 0x7f3f written out of sequence"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a finished copy, a tile zone one block off and a tile control lacking the 0x3f last-word
// bits are each reported, with the values expected for the 0x400-byte capture.
TEST_F(SimTest, AutoloaderTileStepIsCheckedAfterTheCopy) {
  expect_clean_ = false;
  const Device device = open_quiet();
  device.write_config(0x2068, 0);
  for (std::uint32_t word = 0; word < 256; ++word) device.write_config(0x2070, word);
  device.write_config(0x206c, 0x2000400);
  device.write_config(0x2068, 0x10013f);
  // One millisecond outlasts the copy's busy time, so the tile writes below are not reported as
  // written while busy.
  sim().advance(1ms);
  device.write_config(0x206c, 0x209c002);
  device.write_config(0x2068, 0x7f00);
  EXPECT_EQ(sim().violations(), (std::vector<std::string>{
                                    "autoloader tile zone 0x209c002, expected 0x209c001",
                                    "autoloader tile control 0x7f00, expected 0x13f below the tile count"}));
}

}  // namespace
}  // namespace driver_test
