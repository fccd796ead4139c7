/*
 * Tests the host exchange session against the simulator. The session places the protocol's pages
 * at page-aligned offsets of one zero-filled mapped arena, then attaches them in the attach order
 * after a detach-all. A named call stages its input slices, fills its output slices with 0xa5 and
 * writes its command word. It then steps each phase through a credit handshake on register 0x3030
 * between two fences and gathers the output slices. HostSessionTest resets the simulator as each
 * case needs and checks at teardown that nothing stayed mapped, open or attached.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/host_session.hpp"
#include "ipu-driver/registers.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using ipu::driver::HostPageMap;
using ipu::driver::HostPageRange;
using ipu::driver::HostSession;
using ipu::driver::mem_available;
using ipu::driver::system_available_memory;
using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostPage;
using ipu::package::HostSlice;
namespace request = ipu::driver::request;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Pages 1 (64 bytes) and 2 (32 bytes), attached 2 then 1; the command word lives in page 2 at 4.
// Call "c" takes 16 input bytes into page 1 and returns 12 bytes from page 1 and page 2.
HostExchange two_page_protocol() {
  // Page 1 lies at arena offset 0 and page 2 at 4096, so the arena is 4096 + 32 = 0x1020 bytes. A
  // slice is page, offset in page, offset in the call's bytes, size. Call c puts input bytes 0..7
  // at page 1 offset 16 and bytes 8..15 at offset 0, so it expects 16 input bytes. Its output is
  // 12 bytes, and no slice covers bytes 4..7.
  HostExchange protocol;
  protocol.startup_mark = 3;
  protocol.command_page = 2;
  protocol.command_offset = 4;
  protocol.pages = {HostPage{1, 64}, HostPage{2, 32}};
  protocol.attach_order = {2, 1};
  HostCall call;
  call.name = "c";
  call.command = 0x11223344;
  call.phases = 2;
  call.inputs = {HostSlice{1, 0, 8, 8}, HostSlice{1, 16, 0, 8}};
  call.outputs = {HostSlice{1, 32, 0, 4}, HostSlice{2, 16, 8, 4}};
  protocol.calls = {call};
  return protocol;
}

// Byte i holds i + 1, so each staged byte shows where it came from, and none of the first 255
// bytes is 0.
Bytes counting(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// Reads the arena through the page map, so the offset is relative to the page; at() throws for a
// page the map lacks.
Bytes arena_bytes(const HostSession& session, std::uint32_t page, std::size_t offset, std::size_t length) {
  const auto at = session.storage().bytes().subspan(session.pages().at(page).offset + offset, length);
  return {at.begin(), at.end()};
}

// Shows that a refused call staged nothing, since a new arena is all zero.
bool arena_is_zero(const HostSession& session) {
  for (const std::uint8_t byte : session.storage().bytes())
    if (byte != 0) return false;
  return true;
}

class HostSessionTest : public SimTest {
 protected:
  // Everything a case made is gone by now: nothing may stay mapped, open or attached.
  void TearDown() override {
    SimTest::TearDown();
    EXPECT_EQ(sim().live_mappings(), 0u);
    EXPECT_EQ(sim().open_descriptors(), 0u);
    EXPECT_TRUE(sim().attached_buffers().empty());
  }
  void use_page_size(long page_size) {
    sim::Config config;
    config.page_size = page_size;
    // Devices opened after this see the new page size.
    sim_ = &sim::reset(config);
  }
  // A fresh device with TARVEX_SIM items (scripted page writes, stalls).
  void use_sim(std::string_view items) { sim_ = &sim::reset(sim::parse_config(items)); }
};

TEST_F(HostSessionTest, PagesLieAtPageAlignedOffsetsInOneArena) {
  struct Case {
    long page_size;
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> offsets;
    std::size_t length;
  };
  // Each page starts at the first page-size multiple at or after the previous page's end, and the
  // arena ends at the last page's end without rounding. With 16384, sizes 1, 0, 16385, 3 give
  // offsets 0, 16384, 16384 and 49152, because 16384 + 16385 = 32769 rounds up to 49152. The
  // length is then 49155, and a zero-size page takes no room.
  const Case cases[] = {
      {4096, {1, 4096, 1}, {0, 4096, 8192}, 8193},
      {4096, {100, 8192}, {0, 4096}, 12288},
      {16384, {1, 0, 16385, 3}, {0, 16384, 16384, 49152}, 49155},
  };
  for (const Case& c : cases) {
    use_page_size(c.page_size);
    const Device device = open_quiet();
    HostExchange protocol;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      protocol.pages.push_back(HostPage{static_cast<std::uint32_t>(10 + i), c.sizes[i]});
    {
      const HostSession session(device, protocol);
      HostPageMap expected;
      for (std::size_t i = 0; i < c.sizes.size(); ++i)
        expected[static_cast<std::uint32_t>(10 + i)] = HostPageRange{c.offsets[i], c.sizes[i]};
      EXPECT_EQ(session.pages(), expected) << c.page_size;
      EXPECT_EQ(session.storage().size(), c.length);
      EXPECT_TRUE(arena_is_zero(session));
      EXPECT_TRUE(session.attached_pages().empty());
      EXPECT_EQ(system_calls(), std::vector<std::string>{fmt::format("map host 0x{:x}", c.length)});
    }
    EXPECT_EQ(system_calls(),
              (std::vector<std::string>{fmt::format("map host 0x{:x}", c.length), fmt::format("unmap host 0x{:x}", c.length)}));
  }
}

TEST_F(HostSessionTest, ArenaRefusals) {
  struct Case {
    long page_size;
    std::vector<std::uint64_t> sizes;
    std::string message;
  };
  // 4095 and 6144 are refused like the non-positive page sizes. No pages, or only empty ones,
  // leave a zero-length arena, which the map refuses with EINVAL. A page over 32 bits is too
  // large, and kMax64 - 4094 also overflows when rounded up to 4096.
  const Case cases[] = {
      {-1, {1}, "invalid device data: invalid host page size"},
      {0, {1}, "invalid device data: invalid host page size"},
      {4095, {1}, "invalid device data: invalid host page size"},
      {6144, {1}, "invalid device data: invalid host page size"},
      {4096, {}, "allocate pinned host buffer: Invalid argument (os error 22)"},
      {4096, {0, 0}, "allocate pinned host buffer: Invalid argument (os error 22)"},
      // A page the attach request could never name is refused before anything is mapped.
      {4096, {kMax64 - 4094, 1}, "invalid device data: host buffer too large"},
      {4096, {1ull << 63, 1ull << 63}, "invalid device data: host buffer too large"},
      {4096, {1, 0x100000000}, "invalid device data: host buffer too large"},
      {65536, {0x100000001}, "invalid device data: host buffer too large"},
  };
  for (const Case& c : cases) {
    use_page_size(c.page_size);
    const Device device = open_quiet();
    HostExchange protocol;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      protocol.pages.push_back(HostPage{static_cast<std::uint32_t>(i), c.sizes[i]});
    EXPECT_EQ(error_of<DriverError>([&] { HostSession session(device, protocol); }).message(), c.message) << c.page_size;
    EXPECT_EQ(sim().live_mappings(), 1u);  // the BAR only
  }
}

// Pages that together exceed the memory the system reports available are refused before any is
// mapped, though the machine's memory would hold them; up to that figure they are mapped.
TEST_F(HostSessionTest, ArenaBeyondAvailableMemoryIsRefused) {
  struct Case {
    std::uint64_t available;
    std::vector<std::uint64_t> sizes;
    std::string message;  // empty: mapped
  };
  // A total equal to the figure is allowed: three 0x1000 pages fill 0x3000 exactly. Pages count at
  // their aligned offsets, so {1, 1} needs 4096 + 1 = 4097 bytes, and five 0xffffffff pages need 4
  // × 0x100000000 + 0xffffffff = 21474836479.
  const Case cases[] = {
      {0x3000, {0x1000, 0x1000, 0x1000}, ""},
      {0x2fff, {0x1000, 0x1000, 0x1000}, "invalid device data: host memory of 12288 bytes exceeds the 12287 bytes of "
                                         "available memory"},
      {0x1000, {1, 1}, "invalid device data: host memory of 4097 bytes exceeds the 4096 bytes of available memory"},
      {std::uint64_t{1} << 30, std::vector<std::uint64_t>(5, 0xffffffff),
       "invalid device data: host memory of 21474836479 bytes exceeds the 1073741824 bytes of available memory"},
  };
  for (const Case& c : cases) {
    sim::Config config;
    config.available_memory = c.available;
    sim_ = &sim::reset(config);
    const Device device = open_quiet();
    HostExchange protocol;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      protocol.pages.push_back(HostPage{static_cast<std::uint32_t>(i), c.sizes[i]});
    if (c.message.empty()) {
      HostSession session(device, protocol);
      // Two mappings: the BAR and the arena.
      EXPECT_EQ(sim().live_mappings(), 2u);
      continue;
    }
    EXPECT_EQ(error_of<DriverError>([&] { HostSession session(device, protocol); }).message(), c.message);
    EXPECT_EQ(sim().live_mappings(), 1u);  // the BAR only
  }
}

TEST(SystemMemory, MemAvailableOfMeminfo) {
  // Only the MemAvailable line counts, and its kB figure is multiplied by 1024.
  EXPECT_EQ(mem_available("MemTotal:       24576000 kB\nMemFree:  1 kB\nMemAvailable:   20000000 kB\n"),
            std::uint64_t{20000000} * 1024);
  EXPECT_EQ(mem_available("MemAvailable: 7 kB"), 7u * 1024);
  // A missing line or number, a unit other than kB, a value beyond 64 bits or a key with a prefix
  // each give nullopt.
  for (const char* text : {"", "MemTotal: 5 kB\n", "MemAvailable: kB\n", "MemAvailable: 5 MB\n",
                           "MemAvailable: 99999999999999999999 kB\n", "XMemAvailable: 5 kB\n"}) {
    EXPECT_EQ(mem_available(text), std::nullopt) << text;
  }
  // This reads the system running the test, which is expected to report a figure.
  EXPECT_NE(system_available_memory(), std::nullopt);
}

TEST_F(HostSessionTest, StartHandshakeAttachesInAttachOrder) {
  const Device device = open_quiet();
  LogCapture logs("ipu_driver=info");
  {
    HostSession session(device, two_page_protocol());
    sim().clear_trace();
    session.start();
    // A 0x3044 write comes before the detach-all and before each attach. Pages go in attach order,
    // 2 then 1, with page 2 at arena offset 0x1000, and the closing 0x3030 write is the start
    // credit.
    EXPECT_EQ(sim().trace({Kind::Write, Kind::Ioctl, Kind::Fence}),
              (std::vector<std::string>{"write 0x3044 0x800", "write 0x302c 0x1", "ioctl 0xed12 0",
                                        "write 0x3044 0x800", "ioctl 0xc008ed0b index=2 size=0x20 mapping=2+0x1000",
                                        "write 0x3044 0x800", "ioctl 0xc008ed0b index=1 size=0x40 mapping=2+0x0", "write 0x3030 0x1"}));
    // Mark 1 is acknowledged and gs2 is seen at 0 before anything is detached or attached; the
    // start credit is waited for at the end.
    const auto events = sim().trace({Kind::Write, Kind::Ioctl, Kind::Read});
    // Entry 2 is the read right after the first two writes and before the detach-all.
    EXPECT_EQ(events[2], "read 0x3030 = 0x0");
    EXPECT_EQ(events.back(), "read 0x3030 = 0x0");
    EXPECT_EQ(session.attached_pages(), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(sim().attached_buffers().size(), 2u);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"starting host exchange session", "attaching host exchange pages",
                                                         "host exchange session started"}));
    // The log fields carry the protocol's startup mark 3 and its page count 2.
    EXPECT_EQ(logs.records()[0]["fields"]["startup_mark"], 3);
    EXPECT_EQ(logs.records()[1]["fields"]["pages"], 2);
    sim().clear_trace();
  }
  // Released: last attached first, then the arena.
  EXPECT_EQ(system_calls(), (std::vector<std::string>{"ioctl 0xc008ed0c 1", "ioctl 0xc008ed0c 2", "unmap host 0x1020"}));
  EXPECT_TRUE(sim().attached_buffers().empty());
}

TEST_F(HostSessionTest, FailedAttachDetachesWhatItAttached) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  // A third page of 8 bytes lands at 8192, which makes the arena 0x2008 bytes.
  protocol.pages.push_back(HostPage{3, 8});
  protocol.attach_order = {1, 2, 3};
  {
    HostSession session(device, protocol);
    // The fault fails the second attach, index 2, after page 1 was attached.
    sim().faults().ioctls.push_back({request::kAttachHostBuffer, 2, ENOMEM});
    sim().clear_trace();
    EXPECT_EQ(error_of<DriverError>([&] { session.attach(); }).message(), "attach host buffer: Cannot allocate memory (os error 12)");
    EXPECT_EQ(sim().trace({Kind::Ioctl}),
              (std::vector<std::string>{"ioctl 0xed12 0", "ioctl 0xc008ed0b index=1 size=0x40 mapping=2+0x0",
                                        "ioctl 0xc008ed0b index=2 size=0x20 mapping=2+0x1000 -> -1 (errno 12)",
                                        "ioctl 0xc008ed0c 1"}));
    // The rollback detaches page 1 and empties the list, so release has only the arena left to
    // unmap.
    EXPECT_TRUE(session.attached_pages().empty());
    EXPECT_TRUE(sim().attached_buffers().empty());
    sim().clear_trace();
  }
  EXPECT_EQ(system_calls(), std::vector<std::string>{"unmap host 0x2008"});
}

TEST_F(HostSessionTest, AttachOrderNamingNoPageStopsAtOnce) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  protocol.attach_order = {1, 9, 2};
  {
    HostSession session(device, protocol);
    // Page 9 is not in the map, so attaching stops there with page 1 still attached and listed.
    EXPECT_EQ(error_of<DriverError>([&] { session.attach(); }).message(), "invalid device data: missing host page 9");
    EXPECT_EQ(session.attached_pages(), std::vector<std::uint32_t>{1});
    // A partly attached session refuses calls.
    EXPECT_EQ(error_of<DriverError>([&] { session.invoke("c", counting(16)); }).message(),
              "invalid device data: host session not attached");
    sim().clear_trace();
  }
  // What stayed attached is detached on release.
  EXPECT_EQ(system_calls(), (std::vector<std::string>{"ioctl 0xc008ed0c 1", "unmap host 0x1020"}));
}

TEST_F(HostSessionTest, AttachingAgainStartsTheListAfresh) {
  const Device device = open_quiet();
  HostSession session(device, two_page_protocol());
  session.start();
  session.attach();
  EXPECT_EQ(sim().attached_buffers().size(), 2u);
  // Detach-all dropped the first attachments, so the list holds each page once and calls run.
  EXPECT_EQ(session.attached_pages(), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(session.invoke("c", counting(16)).size(), 12u);
}

TEST_F(HostSessionTest, InvokeNeedsEveryPageOfTheAttachOrder) {
  const Device device = open_quiet();
  HostSession session(device, two_page_protocol());
  sim().clear_trace();
  // A call before start() is refused before any device event and before any staging.
  EXPECT_EQ(error_of<DriverError>([&] { session.invoke("c", counting(16)); }).message(),
            "invalid device data: host session not attached");
  EXPECT_TRUE(sim().events().empty());
  EXPECT_TRUE(arena_is_zero(session));

  // With nothing to attach, nothing needs attaching.
  HostExchange unattached = two_page_protocol();
  // With no attach order and no phases the call runs unattached. Covered output bytes return the
  // 0xa5 fill, and bytes 4..7, which no slice covers, return 0.
  unattached.attach_order = {};
  unattached.calls[0].phases = 0;
  HostSession free_session(device, unattached);
  EXPECT_EQ(free_session.invoke("c", counting(16)), (Bytes{0xa5, 0xa5, 0xa5, 0xa5, 0, 0, 0, 0, 0xa5, 0xa5, 0xa5, 0xa5}));
}

TEST_F(HostSessionTest, CallStagesInputsPoisonAndCommandThenStepsPhases) {
  // The application answers each phase's credit (the start credit is the first) by writing into
  // the first output slice only.
  use_sim("page-write=1:32:c0@credit:2 page-write=1:33:c1@credit:3");
  const Device device = open_quiet();
  HostSession session(device, two_page_protocol());
  session.start();
  sim().clear_trace();
  LogCapture logs("ipu_driver=info");
  // Credits 2 and 3 answer phases 0 and 1 with 0xc0 and 0xc1 at page 1 offsets 32 and 33, which
  // output slice 0 returns as bytes 0 and 1.
  const Bytes output = session.invoke("c", counting(16));
  EXPECT_EQ(output, (Bytes{0xc0, 0xc1, 0xa5, 0xa5, 0, 0, 0, 0, 0xa5, 0xa5, 0xa5, 0xa5}));
  // Page 1 holds input bytes 8..15 (values 9..16) at offset 0 and bytes 0..7 at offset 16; page
  // bytes 8..15 are in no slice and stay 0.
  EXPECT_EQ(arena_bytes(session, 1, 0, 24),
            (Bytes{9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The command word 0x11223344 is stored little-endian at page 2 offset 4.
  EXPECT_EQ(arena_bytes(session, 2, 0, 8), (Bytes{0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
  // Staged, fenced; per phase gs2 seen at 0, one credit, gs2 back at 0; fenced, gathered.
  std::vector<std::string> handshake;
  // Consecutive repeats, such as a polled register produces, collapse to one line.
  for (const std::string& line : sim().trace({Kind::Write, Kind::Fence, Kind::Read})) {
    if (handshake.empty() || handshake.back() != line) handshake.push_back(line);
  }
  EXPECT_EQ(handshake, (std::vector<std::string>{"fence", "read 0x3030 = 0x0", "write 0x3030 0x1", "read 0x3030 = 0x1",
                                                 "read 0x3030 = 0x0", "write 0x3030 0x1", "read 0x3030 = 0x1",
                                                 "read 0x3030 = 0x0", "fence"}));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"invoking host exchange call", "host exchange call completed"}));
  EXPECT_EQ(logs.records()[0]["fields"]["call"], "c");
  EXPECT_EQ(logs.records()[0]["fields"]["command"], 0x11223344);
  EXPECT_EQ(logs.records()[0]["fields"]["phases"], 2);
  EXPECT_EQ(logs.records()[1]["fields"]["output_bytes"], 12);
}

TEST_F(HostSessionTest, InputMustBeExactlyAsLongAsItsSlicesReach) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  HostCall bare;
  bare.name = "bare";
  protocol.calls.push_back(bare);
  HostSession session(device, protocol);
  session.start();
  sim().clear_trace();
  // The input length must equal the end of the furthest input slice, which is 16 for c; a call
  // with no slices expects 0 bytes.
  EXPECT_EQ(error_of<DriverError>([&] { session.invoke("c", counting(15)); }).message(), "invalid device data: c expects 16 bytes");
  EXPECT_EQ(error_of<DriverError>([&] { session.invoke("c", counting(17)); }).message(), "invalid device data: c expects 16 bytes");
  EXPECT_EQ(error_of<DriverError>([&] { session.invoke("bare", counting(1)); }).message(),
            "invalid device data: bare expects 0 bytes");
  // Length refusals issue no device event and stage nothing.
  EXPECT_TRUE(sim().events().empty());
  EXPECT_TRUE(arena_is_zero(session));
  EXPECT_EQ(session.invoke("c", counting(16)).size(), 12u);
  EXPECT_EQ(session.invoke("bare", {}), Bytes{});
}

TEST_F(HostSessionTest, OutputSlicesOverlappingInputsAndEachOther) {
  use_sim("page-write=2:0:7778797a@credit:2");
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  HostCall& call = protocol.calls[0];
  call.phases = 1;
  // Input bytes 0..8 land on page 1 at 0, under two output slices (page 1 at 0..2 and 4..12).
  call.inputs = {HostSlice{1, 0, 0, 8}};
  // The single phase answers credit 2, at which point the simulator writes 0x77, 0x78, 0x79, 0x7a
  // to page 2 at offset 0.
  call.outputs = {HostSlice{1, 4, 0, 8}, HostSlice{2, 0, 6, 4}, HostSlice{1, 0, 14, 2}};
  HostSession session(device, protocol);
  session.start();
  const Bytes output = session.invoke("c", counting(8));
  // Bytes 6 and 7 come from the later slice (page 2); 10..13 are covered by no slice.
  EXPECT_EQ(output, (Bytes{0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0x77, 0x78, 0x79, 0x7a, 0, 0, 0, 0, 0xa5, 0xa5}));
  // The 0xa5 fill is laid after the inputs. Of the input values 1..8 at page 1 offsets 0..7, only
  // 3 and 4 (offsets 2 and 3) lie outside both output slices there.
  EXPECT_EQ(arena_bytes(session, 1, 0, 12), (Bytes{0xa5, 0xa5, 3, 4, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5}));
}

// Slices that read the same page into distinct output bytes, or write distinct input bytes onto
// the same page, cover more than the arena and are still served.
TEST_F(HostSessionTest, SlicesRepeatingAPageOverDistinctCallBytesAreServed) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  HostCall& call = protocol.calls[0];
  call.phases = 0;
  call.inputs.clear();
  call.outputs.clear();
  // Makes 65 slices of 64 bytes on each side, 4160 bytes per side, all over page 1's 64 bytes at
  // distinct call offsets. 4160 exceeds the 0x1020 (4128) byte arena.
  for (std::uint64_t k = 0; k < 65; ++k) {
    call.inputs.push_back(HostSlice{1, 0, 64 * k, 64});
    call.outputs.push_back(HostSlice{1, 0, 64 * k, 64});
  }
  HostSession session(device, protocol);
  session.start();
  // The fill overwrites the staged inputs on the same page, so every output byte is 0xa5.
  EXPECT_EQ(session.invoke("c", counting(65 * 64)), Bytes(65 * 64, 0xa5));
}

TEST_F(HostSessionTest, ZeroPhasesMakeNoHandshake) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  protocol.calls[0].phases = 0;
  HostSession session(device, protocol);
  session.start();
  sim().clear_trace();
  EXPECT_EQ(session.invoke("c", counting(16)), (Bytes{0xa5, 0xa5, 0xa5, 0xa5, 0, 0, 0, 0, 0xa5, 0xa5, 0xa5, 0xa5}));
  // With zero phases only the two fences remain, and no register is written or read.
  EXPECT_EQ(sim().trace(), (std::vector<std::string>{"fence", "fence"}));
}

TEST_F(HostSessionTest, PhaseTimeOutNamesCallAndPhase) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  protocol.calls[0].phases = 3;
  sim().faults().stall_credit = 3;  // after the start credit and phase 0
  HostSession session(device, protocol);
  session.start();
  // Phase 1 is the second phase, counted from 0, and 3 is the phase count.
  EXPECT_EQ(error_of<DriverError>([&] { session.invoke("c", counting(16)); }).message(),
            "device timeout: host call c phase 1/3: device timeout: HSP register 0x3030: expected 0, observed 1");
  // The session is still whole: attached, and the staged bytes stay.
  EXPECT_EQ(session.attached_pages(), (std::vector<std::uint32_t>{2, 1}));
  // Output slice 0 keeps its 0xa5 fill: nothing is undone on the timeout.
  EXPECT_EQ(arena_bytes(session, 1, 32, 4), (Bytes{0xa5, 0xa5, 0xa5, 0xa5}));
}

TEST_F(HostSessionTest, WaitBeforeACreditReportsItsOwnError) {
  const Device device = open_quiet();
  HostSession session(device, two_page_protocol());
  session.start();
  // gs2 is made nonzero before the call, so the wait for it to read 0 before the first credit
  // times out. That error comes without the call and phase prefix.
  sim().poke(ipu::driver::reg::kGs2, 0x10005);
  EXPECT_EQ(error_of<DriverError>([&] { session.invoke("c", counting(16)); }).message(),
            "device timeout: HSP register 0x3030: expected 0, observed 5");
}

// Calls are found by name through an index the session keeps: the first call of a name wins, and
// a moved session finds its own copies.
TEST_F(HostSessionTest, CallsAreFoundByNameTheFirstOfANameWinning) {
  const Device device = open_quiet();
  HostExchange protocol = two_page_protocol();
  // Call d copies c under another name. The third call is named c again with another command, so
  // find_call("c") must return the first.
  protocol.calls.push_back(protocol.calls[0]);
  protocol.calls.back().name = "d";
  protocol.calls.push_back(protocol.calls[0]);
  protocol.calls.back().command = 0x55667788;
  HostSession first(device, protocol);
  // The lookups below go through the moved-to session and are checked against its own protocol
  // copies.
  const HostSession session(std::move(first));
  ASSERT_EQ(session.protocol().calls.size(), 3u);
  EXPECT_EQ(session.find_call("c"), &session.protocol().calls[0]);
  EXPECT_EQ(session.find_call("d"), &session.protocol().calls[1]);
  EXPECT_EQ(session.find_call("e"), nullptr);
  EXPECT_EQ(session.find_call(""), nullptr);
}

TEST_F(HostSessionTest, CallsThatCannotBeStaged) {
  struct Case {
    std::string name;
    void (*change)(HostExchange&);
    Bytes input;
    std::string message;
  };
  // kMax64 - 7 + 8 passes 2^64. An output may end at most 2^30 bytes in, so (2^30 - 3) + 4 is one
  // too many. An input ending at (2^30 - 7) + 8 is too large. An input ending at (2^30 - 8) + 8 =
  // 2^30 passes that bound and fails only on length. 1025 × 8 = 8200 input bytes and 2049 × 4 =
  // 8196 output bytes of slices are refused.
  const Case cases[] = {
      {"nope", [](HostExchange&) {}, {}, "invalid device data: unknown host call nope"},
      {"c", [](HostExchange& p) { p.calls[0].inputs[1].file_offset = kMax64 - 7; }, counting(16),
       "invalid device data: host call c slice exceeds 64-bit offsets"},
      {"c", [](HostExchange& p) { p.calls[0].outputs[1].size = kMax64; }, counting(16),
       "invalid device data: host call c slice exceeds 64-bit offsets"},
      {"c", [](HostExchange& p) { p.calls[0].outputs[1].file_offset = (std::uint64_t{1} << 30) - 3; }, counting(16),
       "invalid device data: host call c output is too large"},
      {"c", [](HostExchange& p) { p.calls[0].outputs[0].file_offset = kMax64 - 4; }, counting(16),
       "invalid device data: host call c output is too large"},
      // An input is read whole before its call, so it has the output's bound, checked first.
      {"c", [](HostExchange& p) { p.calls[0].inputs[0].file_offset = (std::uint64_t{1} << 30) - 7; }, counting(16),
       "invalid device data: host call c input is too large"},
      {"c", [](HostExchange& p) { p.calls[0].inputs[0].file_offset = (std::uint64_t{1} << 30) - 8; }, counting(16),
       "invalid device data: c expects 1073741824 bytes"},
      {"c",
       [](HostExchange& p) {
         // Both sides are too large, and the input is the one reported because inputs are checked
         // first.
         p.calls[0].inputs[0].file_offset = std::uint64_t{1} << 62;
         p.calls[0].outputs[0].file_offset = std::uint64_t{1} << 62;
       },
       counting(16), "invalid device data: host call c input is too large"},
      // Slices over the same bytes on both sides may together cover the arena (under 8 KiB here)
      // and the call's bytes once.
      {"c", [](HostExchange& p) { p.calls[0].inputs.assign(1025, HostSlice{1, 0, 0, 8}); }, counting(8),
       "invalid device data: host call c slices exceed the host memory"},
      {"c", [](HostExchange& p) { p.calls[0].outputs.assign(2049, HostSlice{2, 0, 0, 4}); }, counting(16),
       "invalid device data: host call c slices exceed the host memory"},
      {"c", [](HostExchange& p) { p.calls[0].inputs[0].page = 7; }, counting(16), "invalid device data: missing input page"},
      {"c", [](HostExchange& p) { p.calls[0].outputs[0].page = 7; }, counting(16),
       "invalid device data: missing output page"},
      {"c", [](HostExchange& p) { p.command_page = 7; }, counting(16), "invalid device data: missing command page"},
  };
  for (const Case& c : cases) {
    const Device device = open_quiet();
    HostExchange protocol = two_page_protocol();
    c.change(protocol);
    HostSession session(device, protocol);
    session.start();
    sim().clear_trace();
    EXPECT_EQ(error_of<DriverError>([&] { session.invoke(c.name, c.input); }).message(), c.message);
    // Every refusal comes before any device event.
    EXPECT_TRUE(sim().events().empty()) << c.message;
    // Only these four kinds of refusal are checked for an untouched arena.
    if (c.message.ends_with("unknown host call nope") || c.message.ends_with("64-bit offsets") ||
        c.message.ends_with("too large") || c.message.ends_with("host memory")) {
      EXPECT_TRUE(arena_is_zero(session)) << c.message;
    }
  }
}

TEST_F(HostSessionTest, SliceWalkersOnTheirOwn) {
  // Page 4 occupies storage bytes 16..31.
  Bytes storage(32, 0);
  const HostPageMap pages{{4, HostPageRange{16, 16}}};
  HostCall call;
  call.name = "w";
  call.inputs = {HostSlice{4, 2, 1, 3}};
  call.outputs = {HostSlice{4, 0, 2, 2}, HostSlice{4, 3, 0, 1}};
  // Input bytes 1..3 (values 8, 7, 6) go to page offsets 2..4, which are storage bytes 18..20.
  ipu::driver::copy_input(storage, pages, call, Bytes{9, 8, 7, 6});
  // The fill then covers page offsets 0..1 and 3, overwriting the 7 at storage byte 19.
  ipu::driver::poison_output(storage, pages, call);
  EXPECT_EQ(Bytes(storage.begin() + 16, storage.begin() + 22), (Bytes{0xa5, 0xa5, 8, 0xa5, 6, 0}));
  // The output is 4 bytes long, the end of slice 0 (2 + 2). Slice 1 puts page offset 3 at byte 0,
  // slice 0 puts offsets 0..1 at bytes 2..3, and byte 1 stays 0.
  EXPECT_EQ(ipu::driver::copy_output(storage, pages, call), (Bytes{0xa5, 0, 0xa5, 0xa5}));
  // The three walkers together record one fence.
  EXPECT_EQ(sim().trace(), std::vector<std::string>{"fence"});
  // slices_end is the largest offset plus size, here 1 + 3 = 4; an empty list gives 0, and a sum
  // past 2^64 gives nullopt.
  EXPECT_EQ(ipu::driver::slices_end(call.inputs), 4u);
  EXPECT_EQ(ipu::driver::slices_end({}), 0u);
  const HostSlice overflowing[] = {HostSlice{4, 0, kMax64, 1}};
  EXPECT_EQ(ipu::driver::slices_end(overflowing), std::nullopt);
}

}  // namespace
}  // namespace driver_test
