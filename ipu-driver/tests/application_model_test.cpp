/*
 * Checks the simulator's application model: with no script loaded nothing changes, script items
 * act exactly at their triggers, and script items aimed at unattached or too-small host memory are
 * reported as violations instead of being applied.
 */
#include <chrono>
#include <string>
#include <vector>

#include "boot_sequence.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using namespace std::chrono_literals;

// Loads 64 tiles and releases them; returns when the release mark is written, not answered.
void load_and_release(const Device& device) {
  boot::load(device, boot::Plan{});
  device.write_config(0x3044, 0x800);
  device.set_mark(1);
}

TEST_F(SimTest, WithoutAScriptTheApplicationDoesNothing) {
  const Device device = open_quiet();
  load_and_release(device);
  boot::wait_zero(device, 0x302c);
  sim().advance(1s);
  EXPECT_TRUE(sim().released());
  EXPECT_EQ(device.read_tile_debug(3, 0), 0u);
  EXPECT_EQ(sim().tile_memory(3)[0x10], 3 * 13 + 1);
}

TEST_F(SimTest, ScriptActsAtItsTriggerAndNotBefore) {
  sim_ = &sim::reset(sim::parse_config(
      "tile-regs=5:1:0x100:0x50:7:9 tile-state=5:0:3@release+100 tile-word=5:0x4d000:0xabc@release+100 "
      "page-write=1:4:a1b2@credit:1 page-copy=1:4:1:8:2@credit:2"));
  const Device device = open_quiet();
  // From the start.
  EXPECT_EQ(sim().tile(5).contexts[1].program_counter, 0x100u);
  EXPECT_EQ(sim().tile(5).contexts[1].worker_status, 0x50u);
  EXPECT_EQ(sim().tile(5).contexts[1].m[1], 7u);
  EXPECT_EQ(sim().tile(5).contexts[1].m[15], 9u);

  load_and_release(device);
  // 99 microseconds after the release the timed items have not acted, and one more microsecond
  // makes both take effect.
  sim().advance(99us);
  EXPECT_EQ(sim().tile(5).contexts[0].state, 0u);
  EXPECT_EQ(sim().tile(5).memory.word(0x4d000), 0u);
  sim().advance(1us);
  EXPECT_EQ(sim().tile(5).contexts[0].state, 3u);
  EXPECT_EQ(sim().tile(5).memory.word(0x4d000), 0xabcu);

  ipu::driver::HostBuffer page(4096);
  device.write_config(0x3044, 0x800);
  page.attach(device, 1);
  device.write_config(0x3030, 1);
  EXPECT_EQ(page.bytes()[4], 0);
  sim().advance(198us);
  EXPECT_EQ(page.bytes()[4], 0);
  boot::wait_zero(device, 0x3030);
  // The device's writes are posted: the host sees them only after its next fence, but the
  // device's own copy reads them at once.
  EXPECT_EQ(page.bytes()[4], 0);
  device.write_config(0x3030, 1);
  boot::wait_zero(device, 0x3030);
  // The second credit copied the 2 bytes at offset 4 of index 1 to offset 8 from the device's view
  // of the page, while the host still sees zeros until it fences.
  EXPECT_EQ(std::vector<std::uint8_t>(page.bytes().begin() + 4, page.bytes().begin() + 10),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
  ipu::driver::seam::memory_fence();
  EXPECT_EQ(std::vector<std::uint8_t>(page.bytes().begin() + 4, page.bytes().begin() + 10),
            (std::vector<std::uint8_t>{0xa1, 0xb2, 0, 0, 0xa1, 0xb2}));
  device.detach_buffer(1);
}

TEST_F(SimTest, ScriptOnHostMemoryThatIsNotThere) {
  expect_clean_ = false;
  // Index 2 is never attached, and the 8-byte copy at offset 4090 of index 3 would reach byte
  // 4098, past its 4096 bytes.
  sim_ = &sim::reset(sim::parse_config("page-write=2:0:ff@credit:1 page-copy=3:4090:3:0:8@credit:1"));
  const Device device = open_quiet();
  ipu::driver::HostBuffer page(4096);
  device.write_config(0x3044, 0x800);
  page.attach(device, 3);
  device.set_mark(1);  // the release: nothing runs before it
  device.write_config(0x3030, 1);
  boot::wait_zero(device, 0x3030);
  EXPECT_EQ(sim().violations(),
            (std::vector<std::string>{
                "script item page-write=2:0:ff@credit:1: no host memory attached under index 2",
                "script item page-copy=3:4090:3:0:8@credit:1: beyond the 0x1000 bytes attached under index 3"}));
  device.detach_buffer(3);
}

}  // namespace
}  // namespace driver_test
