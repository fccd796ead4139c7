/*
 * Drives the pinned host buffer and the attach and detach requests against the simulator, and
 * checks both the error message and the exact calls traced. HostBuffer maps zero-filled,
 * page-aligned memory of the requested length and unmaps it in its destructor. Attach sends a
 * 16-byte record of index, size and address, but only after size checks that refuse a request
 * before anything is issued. BufferAttachment issues one detach when destroyed unless release()
 * hands its index back. An entry pushed to sim().faults().ioctls makes the nth request of one kind
 * fail with the given errno.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "ipu-driver/handshake.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/registers.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using ipu::driver::BufferAttachment;
using ipu::driver::HostBuffer;

// The argument record of an attach request: index, size, address.
std::vector<std::uint8_t> attach_record(std::uint32_t index, std::uint32_t size, const void* address) {
  // Fields are little-endian: index and size take 4 bytes each and the address takes 8, so index 7
  // begins the record with 07 00 00 00.
  std::vector<std::uint8_t> bytes;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(index, 4);
  put(size, 4);
  put(reinterpret_cast<std::uintptr_t>(address), 8);
  return bytes;
}

TEST_F(SimTest, HostBufferIsZeroFilledAndUnmappedOnRelease) {
  {
    // 10000 is 0x2710, so the traced map length is the requested size and is not rounded up to a
    // page.
    HostBuffer buffer(10000);
    ASSERT_EQ(buffer.size(), 10000u);
    for (const std::uint8_t byte : buffer.bytes()) ASSERT_EQ(byte, 0);
    buffer.bytes_mut()[9999] = 1;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u);
    EXPECT_EQ(system_calls(), std::vector<std::string>{"map host 0x2710"});
  }
  // The unmap happens at scope exit and names the same length as the map.
  EXPECT_EQ(system_calls(), (std::vector<std::string>{"map host 0x2710", "unmap host 0x2710"}));
  EXPECT_EQ(sim().live_mappings(), 0u);
}

TEST_F(SimTest, HostBufferRefusals) {
  // The reported code is 22, not the 0 that any allocation in this test program leaves in errno,
  // so errno is read before the message is built.
  EXPECT_EQ(error_of<DriverError>([] { HostBuffer buffer(0); }).message(),
            "allocate pinned host buffer: Invalid argument (os error 22)");
  // The map fault makes the next buffer fail with ENOMEM, and neither refusal leaves a mapping
  // behind.
  sim().faults().host_buffer_map_error = ENOMEM;
  EXPECT_EQ(error_of<DriverError>([] { HostBuffer buffer(4096); }).message(),
            "allocate pinned host buffer: Cannot allocate memory (os error 12)");
  EXPECT_EQ(sim().live_mappings(), 0u);
}

TEST_F(SimTest, AttachSendsIndexSizeAndAddress) {
  const Device device = open_quiet();
  HostBuffer buffer(8192);
  // The 0x3044 write has to come before the attach; otherwise the simulator records a violation,
  // as a later case shows.
  device.write_config(0x3044, 0x800);
  buffer.attach(device, 7);
  // The trace names the mapping (the BAR is the first) instead of the host address.
  EXPECT_EQ(sim().trace({Kind::Ioctl}), std::vector<std::string>{"ioctl 0xc008ed0b index=7 size=0x2000 mapping=2+0x0"});
  // The trace shows the size as 0x2000, which is 8192; the raw argument bytes carry the real host
  // address.
  EXPECT_EQ(sim().events().back().argument_bytes, attach_record(7, 8192, buffer.data()));
  ASSERT_EQ(sim().attached_buffers().count(7), 1u);
  EXPECT_EQ(sim().attached_buffers().at(7).size, 8192u);
  // A write made after attaching shows up in the simulator's view of index 7, so the device sees
  // the buffer's live memory.
  buffer.bytes_mut()[100] = 0x5a;
  ASSERT_EQ(sim().attached_memory(7).size(), 8192u);
  EXPECT_EQ(sim().attached_memory(7)[100], 0x5a);
  device.detach_buffer(7);
  EXPECT_TRUE(sim().attached_buffers().empty());
}

TEST_F(SimTest, AttachSizeChecksComeBeforeAnyRequest) {
  const Device device = open_quiet();
  static const std::uint8_t byte = 0;
  // 0x100000000 is one more than a 32-bit size can hold, and 0 is refused as empty; neither check
  // issues a request.
  EXPECT_EQ(error_of<DriverError>([&] { device.attach_buffer(0, &byte, 0x100000000); }).message(),
            "invalid device data: host buffer too large");
  EXPECT_EQ(error_of<DriverError>([&] { device.attach_buffer(0, &byte, 0); }).message(), "invalid device data: empty host buffer");
  EXPECT_TRUE(sim().events().empty());
  // The largest size that fits the request passes both checks.
  sim().faults().ioctls.push_back({ipu::driver::request::kAttachHostBuffer, 1, EFAULT});
  // 0xffffffff passes both checks, so the request goes out and the queued fault fails this first
  // attach with EFAULT. The trace shows mapping=none because the static byte lies in no mapping.
  EXPECT_EQ(error_of<DriverError>([&] { device.attach_buffer(2, &byte, 0xffffffff); }).message(),
            "attach host buffer: Bad address (os error 14)");
  EXPECT_EQ(sim().trace(),
            std::vector<std::string>{"ioctl 0xc008ed0b index=2 size=0xffffffff mapping=none -> -1 (errno 14)"});
  EXPECT_EQ(sim().events().back().argument_bytes, attach_record(2, 0xffffffff, &byte));
}

TEST_F(SimTest, SimulatorCatchesAttachWithoutHostAccessWrite) {
  expect_clean_ = false;
  const Device device = open_quiet();
  HostBuffer buffer(4096);
  // No 0x3044 write comes before this attach, so the simulator lists a violation.
  buffer.attach(device, 0);
  EXPECT_EQ(sim().violations(), std::vector<std::string>{"attach of host buffer 0 without the 0x3044 write before it"});
}

TEST_F(SimTest, DetachOfNothingReturnsNormally) {
  const Device device = open_quiet();
  // Index 9 was never attached: the request fails with EINVAL, yet detach_buffer returns without
  // throwing.
  device.detach_buffer(9);
  EXPECT_EQ(sim().trace(), std::vector<std::string>{"ioctl 0xc008ed0c 9 -> -1 (errno 22)"});
}

TEST_F(SimTest, DetachAll) {
  const Device device = open_quiet();
  device.detach_all_buffers();
  // The fault targets the second detach-all, so the call above succeeds and only this one throws;
  // both requests carry argument 0.
  sim().faults().ioctls.push_back({ipu::driver::request::kDetachAllHostBuffers, 2, EIO});
  EXPECT_EQ(error_of<DriverError>([&] { device.detach_all_buffers(); }).message(),
            "detach all host buffers: Input/output error (os error 5)");
  EXPECT_EQ(sim().trace(), (std::vector<std::string>{"ioctl 0xed12 0", "ioctl 0xed12 0 -> -1 (errno 5)"}));
}

TEST_F(SimTest, AttachmentDetachesOnceThenBufferUnmapsWithoutRequest) {
  const Device device = open_quiet();
  {
    // The attachment is declared after the buffer, so it is destroyed first: its detach comes
    // before the unmap, and the buffer's destructor issues no request of its own.
    HostBuffer buffer(4096);
    device.write_config(0x3044, 0x800);
    BufferAttachment attachment(device, 3, buffer.data(), buffer.size());
    EXPECT_EQ(attachment.index(), 3u);
  }
  EXPECT_EQ(sim().trace({Kind::Ioctl, Kind::Map, Kind::Unmap}),
            (std::vector<std::string>{"map host 0x1000", "ioctl 0xc008ed0b index=3 size=0x1000 mapping=2+0x0",
                                      "ioctl 0xc008ed0c 3",
                                      "unmap host 0x1000"}));
}

// The page attach of a run opens host access right before it; a released attachment leaves its
// index attached for the holder of the index to detach.
TEST_F(SimTest, HostPageAttachOpensHostAccessAndReleaseKeepsTheIndexAttached) {
  const Device device = open_quiet();
  HostBuffer buffer(4096);
  std::uint32_t kept = 0;
  {
    ipu::driver::BufferAttachment attachment = ipu::driver::attach_host_page(device, 4, buffer.data(), buffer.size());
    // attach_host_page makes the 0x3044 write itself. release() returns the index and leaves
    // nothing to detach at scope exit, so the trace holds no detach request.
    kept = attachment.release();
  }
  EXPECT_EQ(kept, 4u);
  EXPECT_EQ(sim().trace({Kind::Write, Kind::Ioctl}),
            (std::vector<std::string>{"write 0x3044 0x800",
                                      "ioctl 0xc008ed0b index=4 size=0x1000 mapping=2+0x0"}));
  device.detach_buffer(kept);
}

TEST_F(SimTest, FailedAttachmentLeavesNothingToDetach) {
  const Device device = open_quiet();
  HostBuffer buffer(4096);
  device.write_config(0x3044, 0x800);
  // The first attach fails with ENOMEM, so the constructor throws and no destructor runs; the one
  // ioctl traced is the failed attach.
  sim().faults().ioctls.push_back({ipu::driver::request::kAttachHostBuffer, 1, ENOMEM});
  EXPECT_EQ(error_of<DriverError>([&] { BufferAttachment attachment(device, 0, buffer.data(), buffer.size()); }).message(),
            "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_EQ(sim().trace({Kind::Ioctl}).size(), 1u);
}

}  // namespace
}  // namespace driver_test
