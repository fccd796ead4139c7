/*
 * Drives the hand-written host load sequence against the device simulator and checks what the
 * simulator records: which tiles were loaded, with how many frames and which payload hash, the
 * bytes in tile memory, the final mark and the release. Correct loads must land in tile memory and
 * then wait for a separate release mark. Each broken plan, built through boot::Plan's hooks and
 * flags, must produce exactly the listed rule violations while the host still runs to its end.
 * Tests that expect violations clear expect_clean_, and loops running several loads reset the
 * simulator each time so one device's violations do not carry into the next.
 */
#include <chrono>
#include <string>
#include <vector>

#include "boot_sequence.hpp"
#include "ipu-platform/sha256.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using namespace std::chrono_literals;

// Hashes a tile's image the way it arrives in whole frames: the image is zero-padded to a multiple
// of the 992-byte frame payload, as the zero-filled transport carries it. For 992 * 2 + 5 = 1989
// bytes, (1989 + 991) / 992 = 3 frames, so 2976 bytes are hashed.
std::string payload_sha(std::uint32_t tile, std::size_t image_bytes) {
  std::vector<std::uint8_t> payload = boot::tile_image(tile, image_bytes);
  payload.resize((image_bytes + 991) / 992 * 992, 0);
  return ipu::platform::to_hex(ipu::platform::sha256(payload));
}

TEST_F(SimTest, CorrectLoadLandsInTileMemoryAndIsReleased) {
  const Device device = open_quiet();
  boot::Plan plan;
  plan.tiles = 128;
  // 1989 bytes take three frames, the last carrying 5 image bytes and 987 zero bytes.
  plan.image_bytes = 992 * 2 + 5;
  boot::load(device, plan);
  EXPECT_EQ(sim().bootloader_tiles(), 128u);
  ASSERT_EQ(sim().loaded_tiles().size(), 128u);
  // Samples tiles 0, 37, 74 and 111, which span both batches.
  for (std::uint32_t tile = 0; tile < 128; tile += 37) {
    EXPECT_EQ(sim().loaded_tiles()[tile], (sim::LoadedTile{static_cast<std::uint16_t>(tile), 3,
                                                            payload_sha(tile, plan.image_bytes)}));
  }
  // Index 0 of this vector is tile address 0x4c000, so the image starts at index 0x10 and the four
  // bytes before it stay zero. The first image byte is 65 * 13 + 1 = 846, which is 0x4e modulo
  // 256, and each following byte adds 7.
  const auto memory = sim().tile_memory(65);
  ASSERT_EQ(memory.size(), 0x9c000u);
  // Image bytes from 0x4c010: i * 7 + 65 * 13 + 1.
  EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + 0xc, memory.begin() + 0x14),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0x4e, 0x55, 0x5c, 0x63}));
  // Image byte i = 1988 is the last one; the byte after it is frame padding and must read zero.
  EXPECT_EQ(memory[0x10 + 992 * 2 + 4], static_cast<std::uint8_t>((992 * 2 + 4) * 7 + 65 * 13 + 1));
  EXPECT_EQ(memory[0x10 + 992 * 2 + 5], 0);
  // Only tiles 0 to 127 were in the plan.
  EXPECT_EQ(sim().tile_memory(200)[0x10], 0);  // never loaded
  // The final mark the host sent is the batch count, 128 / 64 = 2.
  EXPECT_EQ(sim().final_mark(), 2u);
  EXPECT_FALSE(sim().released());
  // Release takes one more mark 1 after the final mark, preceded by the same 0x3044 write that
  // load() makes; waiting for 0x302c to read zero lets the simulator act on it.
  device.write_config(0x3044, 0x800);
  device.set_mark(1);
  boot::wait_zero(device, 0x302c);
  EXPECT_TRUE(sim().released());
  // The loaded bytes are what the tile debug interface reads.
  sim().tile(65).contexts[0].state = 2;
  // The word is assembled little-endian from the bytes 0x4e, 0x55, 0x5c, 0x63 at index 0x10.
  EXPECT_EQ(device.read_tile_word(65, 0x4c010), 0x635c554eu);
}

TEST_F(SimTest, LastFramePaddingPastTileMemoryIsDropped) {
  const Device device = open_quiet();
  boot::Plan plan;
  // 0x10 + 0x9bff0 = 0x9c000, the size of tile memory.
  plan.first_tile_bytes = 0x9bff0;  // fills tile memory to its last byte
  boot::load(device, plan);
  ASSERT_EQ(sim().loaded_tiles().size(), 64u);
  // 0x9bff0 is 638960 bytes; 644 full frames hold 638848, so a 645th frame carries the last 112
  // image bytes and 880 padding bytes that would lie past tile memory.
  EXPECT_EQ(sim().loaded_tiles()[0].frames, 645u);
  EXPECT_EQ(sim().loaded_tiles()[0].sha256, payload_sha(0, 0x9bff0));
  // The last memory byte is image byte 0x9bff0 - 1 of tile 0, whose tile * 13 term is zero.
  EXPECT_EQ(sim().tile_memory(0).back(), static_cast<std::uint8_t>((0x9bff0 - 1) * 7 + 1));
}

// One parameter for BrokenLoadTest: change edits a default Plan to break one rule, and violations
// lists, in order, exactly what the simulator must report. PrintTo shows the case name in test
// output.
struct BrokenLoad {
  const char* name;
  std::function<void(boot::Plan&)> change;
  std::vector<std::string> violations;
  friend void PrintTo(const BrokenLoad& c, std::ostream* out) { *out << c.name; }
};

class BrokenLoadTest : public SimTest, public ::testing::WithParamInterface<BrokenLoad> {};

// The mark is still answered, so the host finishes and the test sees the cause.
TEST_P(BrokenLoadTest, ReportsTheBrokenRule) {
  expect_clean_ = false;
  const Device device = open_quiet();
  boot::Plan plan;
  GetParam().change(plan);
  boot::load(device, plan);
  EXPECT_EQ(sim().violations(), GetParam().violations);
  // Even a broken load ends with the final mark equal to the batch count.
  EXPECT_EQ(sim().final_mark(), plan.tiles / 64);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenLoadTest,
    ::testing::Values(
        BrokenLoad{"flag_on_first_frame",
                   [](boot::Plan& plan) {
                     // Tile 0's first frame starts at 0x1000 with its flags word at byte 8;
                     // setting the last-frame flag there ends tile 0 early, so only 63 of the 64
                     // tiles count as loaded.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { boot::put_u32(t, 0x1000 + 8, 0x08000000); };
                   },
                   {"tile batch 0: tile 0 frame 0: flags 0x8000000, expected 0x0",
                    "63 tiles loaded, the autoloader placed the bootloader into 64"}},
        BrokenLoad{"frame_index",
                   [](boot::Plan& plan) {
                     // 0x1400 is 0x1000 + 1024, the index word of tile 0's second frame.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { boot::put_u32(t, 0x1400, 7); };
                   },
                   {"tile batch 0: tile 0 frame 1: index 7", "63 tiles loaded, the autoloader placed the bootloader into 64"}},
        BrokenLoad{"zero_word",
                   [](boot::Plan& plan) {
                     // Byte 12 of a frame is word 3, which must stay zero.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { boot::put_u32(t, 0x1000 + 12, 1); };
                   },
                   {"tile batch 0: tile 0 frame 0: word 3 is 0x1, not 0",
                    "63 tiles loaded, the autoloader placed the bootloader into 64"}},
        BrokenLoad{"trailer",
                   [](boot::Plan& plan) {
                     // Frame bytes 1008 to 1023 are the 0xff trailer; this changes its last byte.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { t[0x1000 + 1023] = 0xfe; };
                   },
                   {"tile batch 0: tile 0 frame 0: trailer is not sixteen 0xff bytes",
                    "63 tiles loaded, the autoloader placed the bootloader into 64"}},
        BrokenLoad{"non_zero_tail",
                   [](boot::Plan& plan) {
                     // The transport's last byte lies past every frame of the batch, where all
                     // bytes must be zero.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { t.back() = 1; };
                   },
                   {"tile batch 0: transport is not zero after the last frame"}},
        BrokenLoad{"descriptor_chain",
                   [](boot::Plan& plan) {
                     // Descriptor slot s sits at 8 * s as frame offset then frame count; slot 1's
                     // frames follow tile 0's two frames at 0x1800, so pointing it at 0x1400
                     // breaks the chain and only tile 0 loads.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { boot::put_u32(t, 8, 0x1400); };
                   },
                   {"tile batch 0: slot 1 frames at 0x1400, expected 0x1800",
                    "1 tiles loaded, the autoloader placed the bootloader into 64"}},
        BrokenLoad{"descriptor_area",
                   [](boot::Plan& plan) {
                     // 64 slots of 8 bytes end at 0x200, the first byte of the area that must be
                     // zero.
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) { t[0x200] = 1; };
                   },
                   {"tile batch 0: descriptor area is not zero after slot 63"}},
        BrokenLoad{"image_past_tile_memory",
                   [](boot::Plan& plan) { plan.first_tile_bytes = 0x9bff1; },
                   {"tile batch 0: tile 0 frame 644: payload past the end of tile memory is not zero"}},
        BrokenLoad{"sentinel_with_a_hole", [](boot::Plan& plan) { plan.whole_sentinel = false; },
                   {"execute sentinel transport is not all 0xff at 0x1000"}},
        BrokenLoad{"missing_fence", [](boot::Plan& plan) { plan.fence = false; },
                   {"tile batch mark without a memory fence since the previous mark was answered"}},
        BrokenLoad{"unparked_exchange_buffers", [](boot::Plan& plan) { plan.park = false; },
                   {"tile batch while exchange buffers 8 to 15 are not parked"}},
        BrokenLoad{"primary_buffers_left_parked",
                   [](boot::Plan& plan) {
                     // Two batches, so the rule is reported once for each.
                     plan.tiles = 128;
                     plan.restore_primary = false;
                   },
                   {"tile batch while exchange buffers 0 to 7 do not hold their operational value",
                    "tile batch while exchange buffers 0 to 7 do not hold their operational value"}},
        BrokenLoad{"ccsr_bits",
                   [](boot::Plan& plan) {
                     // Sets ccsr bits 0x402 again after load() cleared them with the mask
                     // 0xfffffbfd.
                     plan.tamper = [](std::span<std::uint8_t>, std::uint32_t) { sim::simulator().poke(0x2000, 0x402); };
                   },
                   {"tile batch while ccsr bits 0x402 are set (ccsr 0x402)"}},
        BrokenLoad{"write_after_the_fence",
                   [](boot::Plan& plan) {
                     // 0x1010 is the first payload byte of tile 0's first frame.
                     plan.after_fence = [](std::span<std::uint8_t> t, std::uint32_t) { t[0x1010] ^= 1; };
                   },
                   {"tile batch 0: transport changed after the host's last fence"}},
        BrokenLoad{"tail_cleared_after_the_fence",
                   [](boot::Plan& plan) {
                     // The first batch reaches further than the second, whose host clears the
                     // bytes in between only after fencing.
                     plan.tiles = 128;
                     // Tile 0 takes 40 frames, so batch 0 ends at 0x1000 + (40 + 63 * 2) * 1024,
                     // past batch 1's end at kSecondEnd = 0x21000.
                     plan.first_tile_bytes = 992 * 40;
                     constexpr std::size_t kSecondEnd = 0x1000 + 64 * 2 * 1024;
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t batch) {
                       // Only batch 1 leaves a byte past its end before the fence, and clears it
                       // afterwards.
                       if (batch == 1) t[kSecondEnd] = 9;
                     };
                     plan.after_fence = [](std::span<std::uint8_t> t, std::uint32_t batch) {
                       if (batch == 1) t[kSecondEnd] = 0;
                     };
                   },
                   {"tile batch 1: transport changed after the host's last fence"}},
        BrokenLoad{"fence_before_the_fill", [](boot::Plan& plan) { plan.fence_before_fill = true; },
                   {"tile batch 0: transport changed after the host's last fence"}},
        BrokenLoad{"sentinel_fenced_before_its_fill", [](boot::Plan& plan) { plan.fence_before_sentinel = true; },
                   {"execute sentinel: transport changed after the host's last fence"}},
        BrokenLoad{"tile_loaded_twice",
                   [](boot::Plan& plan) {
                     // Slot 5 loads tile 2, which slot 2 already loaded.
                     plan.tile_number = [](std::uint32_t index) { return index == 5 ? 2 : index; };
                   },
                   {"tile batch 0: tile 2 loaded a second time"}},
        BrokenLoad{"transport_rewritten_before_the_answer",
                   [](boot::Plan& plan) {
                     plan.tamper = [](std::span<std::uint8_t> t, std::uint32_t) {
                       // The flip is scheduled 100 us ahead on the simulator clock, so it lands
                       // after the fence while the host waits for the mark to be answered.
                       sim::simulator().after(100us, [t] { t[0x1010] ^= 1; });
                     };
                   },
                   {"tile batch 0: transport changed after the host's last fence"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of exchange buffers 0 to 7 must hold its operational value at every batch: one left parked
// is enough to break the rule, whichever it is.
TEST_F(SimTest, BatchNeedsEachPrimaryExchangeBufferOperational) {
  expect_clean_ = false;  // each case checks its own device
  for (int parked = 0; parked < 8; ++parked) {
    SCOPED_TRACE(parked);
    // A fresh simulator per case, so the two violations checked below belong to this case alone.
    sim_ = &sim::reset();
    const Device device = open_quiet();
    boot::Plan plan;
    plan.tiles = 128;
    // One of buffers 0 to 7 gets kParked while the rest get 2; the two messages are one per batch
    // of the 128 tiles.
    plan.parked_primary = parked;
    boot::load(device, plan);
    EXPECT_EQ(sim().violations(),
              std::vector<std::string>(2, "tile batch while exchange buffers 0 to 7 do not hold their operational value"));
  }
}

// Loading parks and restores exchange buffers; the application must find buffers 0 to 7 as they
// were before loading.
TEST_F(SimTest, ReleaseFindsPrimaryExchangeBuffersAsBeforeLoading) {
  struct Case {
    const char* name;
    std::uint32_t primary_after_load;
    std::vector<std::string> violations;
  };
  // Each of buffers 0 to 7 should report kParked (0x7fffffa) at the release against the 2 it held
  // before loading.
  std::vector<std::string> parked;
  for (int i = 0; i < 8; ++i)
    parked.push_back(fmt::format("exchange buffer {} holds 0x7fffffa at the release, 0x2 before loading", i));
  // restored leaves 2 in buffers 0 to 7, matching their value before loading; left_parked leaves
  // kParked in all eight.
  const Case cases[] = {{"restored", 2, {}}, {"left_parked", boot::kParked, parked}};
  expect_clean_ = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_ = &sim::reset();
    const Device device = open_quiet();
    boot::Plan plan;
    plan.primary_after_load = c.primary_after_load;
    boot::load(device, plan);
    // Loading itself is clean in both cases; the mismatch shows only at the release.
    EXPECT_EQ(sim().violations(), std::vector<std::string>{});
    device.write_config(0x3044, 0x800);
    device.set_mark(1);
    boot::wait_zero(device, 0x302c);
    EXPECT_TRUE(sim().released());
    EXPECT_EQ(sim().violations(), c.violations);
  }
}

// The device reads a batch as it answers the mark: a transport detached before then is not there
// to read.
TEST_F(SimTest, TransportDetachedBeforeTheAnswer) {
  expect_clean_ = false;
  const Device device = open_quiet();
  boot::Plan plan;
  // The detach is scheduled 100 us after batch 0 was written, so it falls within the wait on batch
  // 0's mark.
  plan.tamper = [&device](std::span<std::uint8_t>, std::uint32_t) {
    sim::simulator().after(100us, [&device] { device.detach_buffer(0); });
  };
  boot::load(device, plan);
  // Without the transport the sentinel and the final mark that follow read as batches too.
  EXPECT_EQ(sim().violations(),
            (std::vector<std::string>{"tile batch 0: transport detached before the mark was answered",
                                      "tile batch without host buffer 0 of 0x2842000 bytes attached",
                                      "tile batch without host buffer 0 of 0x2842000 bytes attached",
                                      "tile batch mark without a memory fence since the previous mark was answered"}));
  // The final mark itself was read as a batch, so no final mark is recorded.
  EXPECT_EQ(sim().final_mark(), std::nullopt);
}

TEST_F(SimTest, BatchWithoutTheBootloaderOrTransport) {
  expect_clean_ = false;
  const Device device = open_quiet();
  device.write_config(0x3044, 0x800);
  // 4096 bytes instead of kTransportSize, no bootloader installed and no exchange buffers parked:
  // one violation for each.
  ipu::driver::HostBuffer small(4096);
  ipu::driver::BufferAttachment attachment(device, 0, small.data(), small.size());
  ipu::driver::seam::memory_fence();
  device.set_mark(1);
  boot::wait_zero(device, 0x302c);
  EXPECT_EQ(sim().violations(), (std::vector<std::string>{"tile batch without host buffer 0 of 0x2842000 bytes attached",
                                                          "tile batch before the bootloader was installed",
                                                          "tile batch while exchange buffers 8 to 15 are not parked"}));
}

// The default plan has one batch, so its final mark is 1; a following mark 2 is not the release
// and releases nothing.
TEST_F(SimTest, ReleaseIsMarkOneAfterTheFinalMark) {
  expect_clean_ = false;
  const Device device = open_quiet();
  boot::load(device, boot::Plan{});
  device.set_mark(2);
  boot::wait_zero(device, 0x302c);
  EXPECT_FALSE(sim().released());
  EXPECT_EQ(sim().violations(), std::vector<std::string>{"mark 2 after the final mark, expected the release mark 1"});
}

// Without a load, a mark is only acknowledged: nothing is loaded and no final mark is recorded.
TEST_F(SimTest, MarksWithoutALoadArePlain) {
  const Device device = open_quiet();
  device.set_mark(5);
  boot::wait_zero(device, 0x302c);
  EXPECT_TRUE(sim().loaded_tiles().empty());
  EXPECT_FALSE(sim().final_mark());
}

}  // namespace
}  // namespace driver_test
