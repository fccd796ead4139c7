#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/seam.hpp"
#include "ipu-driver/tile_debug.hpp"

#include "ipu-sim/simulator.hpp"
#include "support.hpp"
#include "testing/expect_error.hpp"
#include "testing/heap_peak.hpp"
#include "testing/shared_bytes.hpp"
#include "testing/test_allocator.hpp"

namespace driver_test {
namespace {

TEST(SimulatorConfigTest, ParsesEveryItem) {
  const sim::Config config = sim::parse_config(
      "open-error=ENOENT, map-error=19;host-map-error=ENOMEM ioctl-error=0xc008ed0a:2:EIO "
      "register=0x302c:0x12345 mailbox-reply=0x1 tdi-status=0xd:3 mark-never-acknowledged credits-never-consumed "
      "autoloader-busy context-never-stops");
  EXPECT_EQ(config.faults.open_error, ENOENT);
  EXPECT_EQ(config.faults.map_error, 19);
  EXPECT_EQ(config.faults.host_buffer_map_error, ENOMEM);
  ASSERT_EQ(config.faults.ioctls.size(), 1u);
  EXPECT_EQ(config.faults.ioctls[0].request, 0xc008ed0au);
  EXPECT_EQ(config.faults.ioctls[0].nth, 2u);
  EXPECT_EQ(config.faults.ioctls[0].error, EIO);
  EXPECT_EQ(config.registers.at(0x302c), 0x12345u);
  EXPECT_EQ(config.faults.mailbox_reply, 1u);
  ASSERT_TRUE(config.faults.tdi);
  EXPECT_EQ(config.faults.tdi->status, 0xdu);
  EXPECT_EQ(config.faults.tdi->nth, 3u);
  EXPECT_TRUE(config.faults.mark_never_acknowledged && config.faults.credits_never_consumed &&
              config.faults.autoloader_stays_busy && config.faults.context_never_stops);
  EXPECT_FALSE(sim::parse_config("").faults.open_error);
}

TEST(SimulatorConfigTest, ParsesStallsPageSizeAndScript) {
  const sim::Config config = sim::parse_config(
      "stall-mark=3 stall-credit=0x2 page-size=-1 tile-state=7:2:3@release+250 tile-word=1471:0xe7ffc:0xffffffff "
      "tile-regs=0:15:1:2:3:4@credit:5 page-write=4:0x10:00ff7a page-copy=1:2:3:4:5@credit:1 "
      "raise=SIGTERM@write:0x302c:3 raise=SIGSTOP@watched:10000 raise=2@release+0");
  EXPECT_EQ(config.faults.stall_mark, 3u);
  EXPECT_EQ(config.faults.stall_credit, 2u);
  EXPECT_EQ(config.page_size, -1);
  using Trigger = sim::ScriptTrigger;
  const std::vector<sim::ScriptItem> expected{
      {"tile-state=7:2:3@release+250", Trigger{Trigger::Kind::Release, std::chrono::microseconds(250), 0},
       sim::SetTileState{7, 2, 3}},
      {"tile-word=1471:0xe7ffc:0xffffffff", Trigger{}, sim::SetTileWord{1471, 0xe7ffc, 0xffffffff}},
      {"tile-regs=0:15:1:2:3:4@credit:5", Trigger{Trigger::Kind::Credit, {}, 5}, sim::SetTileRegisters{0, 15, 1, 2, 3, 4}},
      {"page-write=4:0x10:00ff7a", Trigger{}, sim::WritePage{4, 0x10, {0x00, 0xff, 0x7a}}},
      {"page-copy=1:2:3:4:5@credit:1", Trigger{Trigger::Kind::Credit, {}, 1}, sim::CopyPage{1, 2, 3, 4, 5}},
      {"raise=SIGTERM@write:0x302c:3", Trigger{Trigger::Kind::Write, {}, 0, 0x302c, 3}, sim::RaiseSignal{SIGTERM}},
      {"raise=SIGSTOP@watched:10000", Trigger{Trigger::Kind::Watched, std::chrono::microseconds(10000)},
       sim::RaiseSignal{SIGSTOP}},
      {"raise=2@release+0", Trigger{Trigger::Kind::Release}, sim::RaiseSignal{SIGINT}}};
  EXPECT_EQ(config.script, expected);
  const sim::Timing at_once = sim::parse_config("answer-at-once").timing;
  EXPECT_EQ(at_once.mark_acknowledge + at_once.credit_consume + at_once.autoloader, std::chrono::nanoseconds(0));
  EXPECT_EQ(at_once.register_access, sim::Timing{}.register_access);
  EXPECT_EQ(sim::parse_config("page-size=65536").page_size, 65536);
  const sim::Config stalled_step = sim::parse_config("autoloader-busy=2 real-sleeps");
  EXPECT_EQ(stalled_step.faults.stall_autoloader, 2u);
  EXPECT_FALSE(stalled_step.faults.autoloader_stays_busy);
  EXPECT_TRUE(stalled_step.timing.real_sleeps);
  EXPECT_FALSE(sim::parse_config("").timing.real_sleeps);
}

TEST(SimulatorConfigTest, RefusesBadItemsNamingThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"bogus", "unknown item bogus"},
      {"open-error", "unknown item open-error"},
      {"open-error=ENOPE", "bad number in open-error=ENOPE"},
      {"register=1", "expected OFFSET:VALUE in register=1"},
      {"ioctl-error=1:2", "expected REQUEST:NTH:ERRNO in ioctl-error=1:2"},
      {"ioctl-error=0xed22:0:EIO", "count of 0 in ioctl-error=0xed22:0:EIO"},
      {"mark-never-acknowledged=1", "unexpected value in mark-never-acknowledged=1"},
      {"register=0x:1", "bad number in register=0x:1"},
      {"register=0x2002:1", "not an aligned plain register in register=0x2002:1"},
      {"register=0x30000:1", "not an aligned plain register in register=0x30000:1"},
      {"register=0x2000:0x100000000", "value beyond 32 bits in register=0x2000:0x100000000"},
      {"stall-mark=0", "count of 0 in stall-mark=0"},
      {"stall-credit=x", "bad number in stall-credit=x"},
      {"autoloader-busy=0", "count of 0 in autoloader-busy=0"},
      {"real-sleeps=1", "unexpected value in real-sleeps=1"},
      {"page-size=4k", "bad number in page-size=4k"},
      {"tile-state=5120:0:1", "tile beyond the device in tile-state=5120:0:1"},
      {"tile-state=1:16:1", "context beyond 15 in tile-state=1:16:1"},
      {"tile-state=1:0:4", "state beyond 3 in tile-state=1:0:4"},
      {"tile-state=1:0", "expected TILE:CONTEXT:STATE in tile-state=1:0"},
      {"tile-state=1:0:3@credit:0", "count of 0 in tile-state=1:0:3@credit:0"},
      {"tile-state=1:0:3@later", "bad trigger in tile-state=1:0:3@later"},
      {"tile-state=1:0:3@release+", "bad number in tile-state=1:0:3@release+"},
      {"tile-word=1:0x4c002:1", "address outside tile memory in tile-word=1:0x4c002:1"},
      {"tile-word=1:0xe8000:1", "address outside tile memory in tile-word=1:0xe8000:1"},
      {"tile-word=1:0x4c000:0x1ffffffff", "value beyond 32 bits in tile-word=1:0x4c000:0x1ffffffff"},
      {"tile-regs=1:0:1:2:3", "expected TILE:CONTEXT:PC:STATUS:M1:M15 in tile-regs=1:0:1:2:3"},
      {"page-write=0:0:abc", "bad hexadecimal bytes in page-write=0:0:abc"},
      {"page-write=0:0:zz", "bad hexadecimal bytes in page-write=0:0:zz"},
      {"page-write=0:0:", "bad hexadecimal bytes in page-write=0:0:"},
      {"page-copy=0:0:1:0:0", "count of 0 in page-copy=0:0:1:0:0"},
      {"raise=SIGTERM", "a signal raised without a trigger in raise=SIGTERM"},
      {"raise=SIGTERM:1@credit:1", "expected SIGNAL in raise=SIGTERM:1@credit:1"},
      {"raise=SIGFOO@credit:1", "bad number in raise=SIGFOO@credit:1"},
      {"raise=65@credit:1", "no such signal in raise=65@credit:1"},
      {"raise=SIGTERM@write:0x3030", "expected write:OFFSET:NTH in raise=SIGTERM@write:0x3030"},
      {"raise=SIGTERM@write:0x3030:0", "count of 0 in raise=SIGTERM@write:0x3030:0"},
      {"raise=SIGTERM@watched:", "bad number in raise=SIGTERM@watched:"},
      {"answer-at-once=1", "unexpected value in answer-at-once=1"},
  };
  for (const auto& [text, message] : cases) {
    // A good item before the bad one: nothing of the value is taken.
    const std::string config = std::string("stall-mark=1 ") + text;
    const std::invalid_argument error = error_of<std::invalid_argument>([&] { sim::parse_config(config); });
    EXPECT_EQ(std::string(error.what()), message);
  }
}

TEST(SimulatorQueueTest, ActionsRunInTimeOrderThenQueueingOrder) {
  sim::ActionQueue queue;
  std::string order;
  queue.at(std::chrono::nanoseconds(20), [&] { order += "c"; });
  queue.at(std::chrono::nanoseconds(10), [&] {
    order += "a";
    queue.at(std::chrono::nanoseconds(10), [&] { order += "d"; });
  });
  queue.at(std::chrono::nanoseconds(10), [&] { order += "b"; });
  queue.run_due(std::chrono::nanoseconds(9));
  EXPECT_EQ(order, "");
  queue.run_due(std::chrono::nanoseconds(10));
  EXPECT_EQ(order, "abd");
  queue.run_due(std::chrono::nanoseconds(30));
  EXPECT_EQ(order, "abdc");
  EXPECT_EQ(queue.size(), 0u);
}

TEST(SimulatorTileMemoryTest, BytesAreZeroUntilWrittenAndWordsAreLittleEndian) {
  sim::Simulator simulator;
  ASSERT_EQ(simulator.tile_memory(1471).size(), 0x9c000u);
  EXPECT_TRUE(std::all_of(simulator.tile_memory(1471).begin(), simulator.tile_memory(1471).end(),
                          [](std::uint8_t byte) { return byte == 0; }));
  simulator.tile(1471).memory.set_word(0x4c004, 0x11223344);
  simulator.tile(1471).memory.set_word(0xe8000, 1);  // outside: ignored
  const auto bytes = simulator.tile_memory(1471);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8),
            (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(simulator.tile(1471).memory.word(0x4c004), 0x11223344u);
  EXPECT_FALSE(simulator.tile(3).memory.touched());
}

TEST_F(SimTest, ReportListsEventsViolationsAndLeaks) {
  expect_clean_ = false;
  Device* leaked = new Device(open());
  (void)leaked->read_config(0x2000);
  const std::string report = sim().report();
  EXPECT_NE(report.find("open /dev/ipu0 flags=0x80002 blocked=none\nmap bar 0x80000\n"), std::string::npos);
  EXPECT_NE(report.find("read 0x2000 = 0x0\n"), std::string::npos);
  EXPECT_NE(report.find("leaked descriptors: 1\nleaked mappings: 1\n"), std::string::npos);
  delete leaked;
}

TEST_F(SimTest, ReportFoldsPollingAndStatesWhatTheDeviceEndedWith) {
  const Device device = open_quiet();
  for (int i = 0; i < 3; ++i) (void)device.read_config(0x2000);
  (void)device.read_config(0x2068);
  device.set_mark(3);
  device.wait_mark(0x302c, 0, std::chrono::seconds(10));
  ipu::driver::HostBuffer buffer(8192);
  device.write_config(0x3044, 0x800);
  device.attach_buffer(4, buffer.data() + 4096, 4096);
  EXPECT_EQ(sim().report(),
            "3 times: read 0x2000 = 0x0\n"
            "read 0x2068 = 0x0\n"
            "write 0x302c 0x3\n"
            "2 times: read 0x302c = 0x3; sleep 100\n"
            "read 0x302c = 0x0\n"
            "map host 0x2000\n"
            "write 0x3044 0x800\n"
            "ioctl 0xc008ed0b index=4 size=0x1000 mapping=2+0x1000\n"
            "bootloader bytes=0 tiles=0\n"
            "final mark none\n"
            "not released\n"
            "attached at exit: index=4 size=0x1000 mapping=2+0x1000\n"
            "leaked descriptors: 1\n"  // the device and the buffer are still open
            "leaked mappings: 2\n");
  device.detach_buffer(4);
}

// Repeats fold as the lines come, each line handed on once it is settled; a read and the sleep
// after it fold only as a pair.
TEST(FoldedTraceTest, FoldsRunsAsTheLinesCome) {
  using Lines = std::vector<std::string>;
  const std::pair<Lines, std::string> cases[] = {
      {{"read a", "sleep 1", "sleep 1", "sleep 1"}, "read a\n3 times: sleep 1\n"},
      {{"read a", "read a", "sleep 1", "read a", "sleep 1"}, "2 times: read a\nsleep 1\nread a\nsleep 1\n"},
      {{"read a", "sleep 1", "read a", "sleep 1", "read a", "fence"}, "2 times: read a; sleep 1\nread a\nfence\n"},
      {{"read a", "sleep 1", "read a", "sleep 1", "read a"}, "2 times: read a; sleep 1\nread a\n"},
      {{"read a", "sleep 1", "read b", "sleep 1", "read b", "sleep 1"}, "read a\nsleep 1\n2 times: read b; sleep 1\n"},
      {{"write x", "write x", "fence", "fence"}, "write x\nwrite x\nfence\nfence\n"},
  };
  for (const auto& [lines, folded] : cases) {
    std::string out;
    sim::FoldedTrace trace([&out](std::string_view text) { out += text; });
    for (const std::string& line : lines) trace.add(line);
    EXPECT_TRUE(folded.starts_with(out)) << "handed on before the end: " << out;
    trace.finish();
    EXPECT_EQ(out, folded) << fmt::format("{}", fmt::join(lines, ", "));
  }
}

// The program keeps no call and streams its trace instead: what it streams, with the report
// after it, is the report of a device that kept every call.
TEST_F(SimTest, StreamedTraceIsTheKeptCallsFolded) {
  expect_clean_ = false;  // the device is still open when the reports are taken
  auto run = [](const Device& device) {
    (void)device.read_config(0x2000);
    device.set_mark(3);
    device.wait_mark(0x302c, 0, std::chrono::seconds(10));
    ipu::driver::HostBuffer buffer(4096);
    device.write_config(0x3044, 0x800);
    buffer.attach(device, 1);
    device.detach_buffer(1);
    for (int i = 0; i < 3; ++i) (void)device.read_config(0x2068);
  };
  std::string kept;
  {
    const Device device = open();
    run(device);
    kept = sim().report();
  }
  sim::Config config;
  config.keep_calls = false;
  sim_ = &sim::reset(config);
  std::string streamed;
  sim().stream_trace([&streamed](std::string_view text) { streamed += text; });
  const Device device = open();
  run(device);
  sim().finish_trace();
  EXPECT_TRUE(sim().events().empty());
  EXPECT_EQ(streamed + sim().report(), kept);
}

// A host may break a rule at every access: the first ones are listed, the rest counted.
TEST_F(SimTest, ViolationsBeyondTheListedOnesAreCounted) {
  expect_clean_ = false;
  {
    const Device device = open_quiet();
    for (std::uint32_t i = 0; i < sim::Simulator::kListedViolations + 5; ++i) device.write_config(0x2070, i);
  }
  const std::vector<std::string> complaints = sim().complaints();
  ASSERT_EQ(complaints.size(), sim::Simulator::kListedViolations + 1);
  EXPECT_EQ(complaints.front(), "violation: autoloader data written outside the capture after the reset write");
  EXPECT_EQ(complaints.back(), "more violations: 5");
}

// Without keep_calls the device holds its state, not the run. A configuration image whose writes
// in turn break a rule, wait as a credit for the release, run a tile debug instruction in a
// context that is not stopped (two more broken rules) and set a plain register takes no more heap
// at four times the writes.
TEST(SimulatorMemoryTest, HoldsTheDeviceNotTheRun) {
#ifndef HEAP_PEAK_MEASURED
  GTEST_SKIP() << "needs the sanitizer allocator's hooks";
#else
  using namespace std::chrono_literals;
  std::size_t peaks[2];
  const std::uint32_t rounds[2] = {1 << 12, 1 << 14};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (std::uint32_t round = 0; round < rounds[i]; ++round) {
      writes.insert(writes.end(), {{0x2070, round},
                                   {0x3030, 0},
                                   {ipu::driver::tile_debug_offset(5, 3), 0x41000000},
                                   {0x1000, round}});
    }
    const std::vector<std::uint8_t> image = testing_support::configuration_image(writes);
    sim::Config config;
    config.keep_calls = false;
    sim::Simulator& device_side = sim::reset(config);
    quiet_logs();
    peaks[i] = testing_support::heap_peak([&] {
      const Device device = Device::open("/dev/ipu0");
      device.replay_configuration(image);
      device.set_mark(1);  // nothing was loaded: this releases the application, which takes the credits
      device_side.advance(1s);
      EXPECT_EQ(device.read_config(0x3030), 0u);
    });
    EXPECT_EQ(device_side.violations().size(), sim::Simulator::kListedViolations);
    EXPECT_EQ(device_side.complaints().back(), fmt::format("more violations: {}", 3 * rounds[i] - sim::Simulator::kListedViolations));
  }
  EXPECT_LT(peaks[1], peaks[0] + (16 << 10)) << "peak heap bytes " << peaks[0] << " and " << peaks[1];
#endif
}

TEST_F(SimTest, NewProtocolViolations) {
  expect_clean_ = false;
  const Device device = open_quiet();
  {
    ipu::driver::HostBuffer buffer(4096);
    device.write_config(0x3044, 0x800);
    buffer.attach(device, 2);
  }
  EXPECT_TRUE(sim().attached_buffers().empty());
  device.write_config(0x3030, 1);
  device.write_config(0x3030, 1);
  device.set_mark(7);
  device.set_mark(8);
  EXPECT_EQ(sim().violations(), (std::vector<std::string>{"host memory unmapped while attached under index 2",
                                                          "credit written while 0x3030 holds 0x1",
                                                          "mark 8 written while the previous mark is unacknowledged"}));
}

// A credit is answered once the application runs; at each credit an attached page holds what the
// host left at its last fence plus what the application wrote since, and 0x3030 is free when its
// low 16 bits are 0.
struct CreditCase {
  const char* name;
  std::uint32_t gs2_before = 0;
  enum class Staging : std::uint8_t { Fenced, WriteAfterFence, FenceFirst } staging = Staging::Fenced;
  std::vector<std::string> violations;
  friend void PrintTo(const CreditCase& c, std::ostream* out) { *out << c.name; }
};

class CreditTest : public SimTest, public ::testing::WithParamInterface<CreditCase> {};

TEST_P(CreditTest, PagesAndTheSyncRegisterAtEachCredit) {
  const CreditCase& c = GetParam();
  expect_clean_ = false;
  // The application answers the first credit by writing into the page.
  sim_ = &sim::reset(sim::parse_config("page-write=5:8:c0c1@credit:1"));
  if (c.gs2_before != 0) sim().poke(0x3030, c.gs2_before);
  const Device device = open_quiet();
  device.set_mark(1);  // nothing was loaded: this releases what the device holds
  device.wait_mark(0x302c, 0, std::chrono::seconds(10));
  ipu::driver::HostBuffer page(4096);
  device.write_config(0x3044, 0x800);
  device.attach_buffer(5, page.data(), page.size());
  const auto bytes = page.bytes_mut();
  using Staging = CreditCase::Staging;
  if (c.staging == Staging::FenceFirst) ipu::driver::seam::memory_fence();
  bytes[4] = 0x11;
  if (c.staging != Staging::FenceFirst) ipu::driver::seam::memory_fence();
  if (c.staging == Staging::WriteAfterFence) bytes[0] = 0x22;
  for (int credit = 0; credit < 2; ++credit) {
    device.write_config(0x3030, 1);
    device.wait_mark(0x3030, 0, std::chrono::seconds(10));
  }
  // The application's write is posted: it reaches the host's view at the host's next fence.
  EXPECT_EQ(bytes[8], 0);
  ipu::driver::seam::memory_fence();
  EXPECT_EQ(bytes[8], 0xc0);
  EXPECT_EQ(sim().violations(), c.violations);
  device.detach_buffer(5);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CreditTest,
    ::testing::Values(
        CreditCase{"fenced", 0, CreditCase::Staging::Fenced, {}},
        CreditCase{"upper_half_set", 0x10000, CreditCase::Staging::Fenced, {}},
        CreditCase{"low_half_set", 0x10001, CreditCase::Staging::Fenced, {"credit written while 0x3030 holds 0x10001"}},
        CreditCase{"write_after_the_fence", 0, CreditCase::Staging::WriteAfterFence,
                   {"credit 1: host page 5 changed at offset 0x0 after the host's last fence"}},
        CreditCase{"fence_before_staging", 0, CreditCase::Staging::FenceFirst,
                   {"credit 1: host page 5 changed at offset 0x4 after the host's last fence"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A credit the host wrote and that was never taken: the device may take 10 s to answer one, so a
// host that waits for it must wait that long; a credit that nothing runs to take (no release)
// is the host's fault, whatever it waited.
struct UntakenCase {
  const char* name;
  const char* sim;
  bool release = true;
  std::chrono::microseconds watched{0};
  std::vector<std::string> complaints;
  std::string end;  // the report's line on the credit; empty when it has none
  friend void PrintTo(const UntakenCase& c, std::ostream* out) { *out << c.name; }
};

class UntakenCreditTest : public SimTest, public ::testing::WithParamInterface<UntakenCase> {};

TEST_P(UntakenCreditTest, HostWaitsTheDevicesLimit) {
  using namespace std::chrono_literals;
  const UntakenCase& c = GetParam();
  expect_clean_ = false;  // the case names what the end shows
  sim_ = &sim::reset(sim::parse_config(c.sim));
  {
    const Device device = open_quiet();
    if (c.release) {
      device.set_mark(1);  // nothing was loaded: this releases what the device holds
      device.wait_mark(0x302c, 0, 10s);
    }
    device.write_config(0x3030, 1);
    (void)device.read_config(0x3030);
    sim().advance(c.watched);
    (void)device.read_config(0x3030);
  }
  EXPECT_EQ(sim().complaints(), c.complaints);
  const std::string report = sim().report();
  const std::size_t line = report.find("credit 1 not taken");
  EXPECT_EQ(line == std::string::npos ? "" : report.substr(line, report.find('\n', line) - line), c.end);
}

// Each read takes 1 us: the host last saw the credit 2 us after the watched time.
INSTANTIATE_TEST_SUITE_P(
    Rules, UntakenCreditTest,
    ::testing::Values(UntakenCase{"taken", "", true, std::chrono::milliseconds(1), {}, ""},
                      UntakenCase{"watched_for_the_limit", "stall-credit=1", true, std::chrono::seconds(10), {},
                                  "credit 1 not taken, watched for 10000002 us"},
                      UntakenCase{"given_up_early",
                                  "stall-credit=1",
                                  true,
                                  std::chrono::seconds(1),
                                  {"violation: credit 1: the host stopped waiting after 1000002 us, before the "
                                   "device's 10000000 us"},
                                  "credit 1 not taken, watched for 1000002 us"},
                      UntakenCase{"never_released",
                                  "",
                                  false,
                                  std::chrono::seconds(10),
                                  {"violation: credit 1 never taken: the application was never released"},
                                  "credit 1 not taken, watched for 10000002 us"}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything else the host waits on has its limit too: a mark, the credits 0x3030 holds at the
// release, an autoloader step, the application's completion, a tile debug instruction and a
// context's stop. The host that watches one to its limit is clean; one that stops looking a
// millisecond earlier gave up too early.
TEST_F(SimTest, EveryWaitIsHeldToTheDevicesLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* sim;
    std::function<void(const Device&)> request;  // makes the device start what it never finishes
    std::function<void(const Device&)> look;     // one look of the waiting host
    std::string subject;                         // what the report calls it
    std::string state;                           // and says of it
    std::chrono::microseconds limit;
  };
  auto read = [](std::uint32_t offset) { return [offset](const Device& device) { (void)device.read_config(offset); }; };
  const Case cases[] = {
      {"mark", "stall-mark=1", [](const Device& device) { device.set_mark(1); }, read(0x302c),
       "mark 1", "not answered", 10s},
      {"credits held at the release", "register=0x3030:1", [](const Device& device) { device.set_mark(1); },
       read(0x3030), "credits held at the release", "not taken", 10s},
      {"autoloader step", "autoloader-busy=1",
       [](const Device& device) {
         device.write_config(0x2068, 0);
         for (std::uint32_t word = 0; word < 0x100; ++word) device.write_config(0x2070, word);
         device.write_config(0x206c, 0x2000400);
         device.write_config(0x2068, 0x10013f);
       },
       read(0x2068), "autoloader step 1", "busy", 2s},
      // A completion wait sleeps between its reads of the tile's context states.
      {"completion", "", [](const Device& device) { device.set_mark(1); },
       [](const Device& device) {
         ipu::driver::seam::sleep_microseconds(100);
         (void)device.read_tile_debug(5, 0);
       },
       "completion on tile 5", "not seen", 10s},
      {"tile debug instruction", "tdi-status=0x8",
       [this](const Device& device) {
         sim().tile(5).contexts[0].state = 2;
         device.write_tile_debug(5, 9, 6);
         device.write_tile_debug(5, 4, 0);
         device.write_tile_debug(5, 3, 0x41000000);
       },
       [](const Device& device) { (void)device.read_tile_debug(5, 8); }, "TDI instruction on tile 5", "busy",
       100ms},
      {"context stop", "context-never-stops",
       [this](const Device& device) {
         sim().tile(5).contexts[1].state = 1;
         device.write_tile_debug(5, 1, 0x2);
       },
       [](const Device& device) { (void)device.read_tile_debug(5, 0); }, "context 1 of tile 5", "not stopped",
       100ms},
  };
  expect_clean_ = false;  // each case checks its own device
  for (const Case& c : cases) {
    for (const bool early : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, early ? ", given up early" : ""));
      sim_ = &sim::reset(sim::parse_config(c.sim));
      {
        const Device device = open_quiet();
        c.request(device);
        c.look(device);
        sim().advance(early ? c.limit - 1ms : c.limit);
        c.look(device);
      }
      EXPECT_NE(sim().report().find(c.subject + " " + c.state + ", watched for "), std::string::npos);
      const std::vector<std::string> complaints = sim().complaints();
      if (!early) {
        EXPECT_EQ(complaints, std::vector<std::string>{});
        continue;
      }
      ASSERT_EQ(complaints.size(), 1u);
      EXPECT_TRUE(complaints[0].starts_with("violation: " + c.subject + ": the host stopped waiting after "))
          << complaints[0];
      EXPECT_TRUE(complaints[0].ends_with(fmt::format(" us, before the device's {} us", c.limit.count())))
          << complaints[0];
    }
  }
}

// Host memory may go only once it is detached, or once the device failed its detach: then the
// host can do nothing more, and the trace shows the failed request.
TEST_F(SimTest, UnmapAfterDetach) {
  enum class Detach : std::uint8_t { None, One, All };
  struct Case {
    const char* name;
    const char* sim;
    Detach detach;
    std::vector<std::string> violations;
    const char* detach_line;
  };
  const Case cases[] = {
      {"detached", "", Detach::One, {}, "ioctl 0xc008ed0c 2"},
      {"never_detached", "", Detach::None, {"host memory unmapped while attached under index 2"}, nullptr},
      {"detach_failed", "ioctl-error=0xc008ed0c:1:EIO", Detach::One, {}, "ioctl 0xc008ed0c 2 -> -1 (errno 5)"},
      {"detach_all_failed", "ioctl-error=0xed12:1:EIO", Detach::All, {}, "ioctl 0xed12 0 -> -1 (errno 5)"},
  };
  expect_clean_ = false;  // each case checks its own device
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_ = &sim::reset(sim::parse_config(c.sim));
    const Device device = open_quiet();
    {
      ipu::driver::HostBuffer buffer(4096);
      device.write_config(0x3044, 0x800);
      buffer.attach(device, 2);
      if (c.detach == Detach::One) device.detach_buffer(2);
      if (c.detach == Detach::All) {
        EXPECT_EQ(error_of<DriverError>([&] { device.detach_all_buffers(); }).message(),
                  "detach all host buffers: Input/output error (os error 5)");
      }
    }
    EXPECT_EQ(sim().violations(), c.violations);
    EXPECT_TRUE(sim().attached_buffers().empty());
    const auto calls = system_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.detach_line == nullptr ? "" : c.detach_line),
              c.detach_line == nullptr ? 0 : 1);
  }
}

// The copy of a page that the simulator keeps at each attach is its own memory: when it cannot
// get it, the run ends as the simulator's failure (status 70), never as the host's violation.
TEST_F(SimTest, SimulatorOutOfMemoryIsItsOwnFailure) {
  const Device device = open_quiet();
  device.set_mark(1);  // the release: from now on attached pages are copied
  device.wait_mark(0x302c, 0, std::chrono::seconds(10));
  ipu::driver::HostBuffer page(1 << 20);
  device.write_config(0x3044, 0x800);
  page.attach(device, 3);  // the copy is made
  device.detach_buffer(3);
  EXPECT_EXIT(
      {
        const testing_support::FailLargeAllocations fail(1 << 19);
        device.write_config(0x3044, 0x800);
        page.attach(device, 3);
      },
      ::testing::ExitedWithCode(70), "simulated device: the simulator ran out of memory in ioctl\n");
}

TEST_F(SimTest, CreditsAndPageWritesWaitForTheRelease) {
  sim_ = &sim::reset(sim::parse_config("page-write=5:0:aa@credit:1"));
  const Device device = open_quiet();
  ipu::driver::HostBuffer page(4096);
  device.write_config(0x3044, 0x800);
  device.attach_buffer(5, page.data(), page.size());
  device.write_config(0x3030, 1);
  sim().advance(std::chrono::seconds(1));
  EXPECT_EQ(device.read_config(0x3030), 1u);
  EXPECT_EQ(page.bytes()[0], 0);
  device.set_mark(1);
  device.wait_mark(0x3030, 0, std::chrono::seconds(10));
  ipu::driver::seam::memory_fence();
  EXPECT_EQ(page.bytes()[0], 0xaa);
  device.detach_buffer(5);
}

// Items may wait for the host: for its Nth write of one register, counted over that register
// alone, or for it to have watched something undone for a while, which runs them once.
TEST_F(SimTest, ItemsTriggeredByTheHostsWritesAndWatches) {
  sim_ = &sim::reset(sim::parse_config("tile-word=1:0x4c000:7@write:0x4000:2 tile-word=1:0x4c004:9@watched:1000 "
                                       "tile-word=1:0x4c008:3@watched:300 stall-mark=1"));
  const Device device = open_quiet();
  const auto word = [&](std::uint32_t address) { return sim().tile(1).memory.word(address); };
  device.write_config(0x4000, 1);
  device.write_config(0x4004, 1);
  EXPECT_EQ(word(0x4c000), 0u);
  device.write_config(0x4000, 1);
  EXPECT_EQ(word(0x4c000), 7u);
  device.set_mark(5);
  // Each look of the host is a read that finds the mark still there.
  std::vector<std::uint32_t> seen;
  for (int look = 0; look < 12; ++look) {
    (void)device.read_config(0x302c);
    seen.push_back(word(0x4c004) + word(0x4c008));
    sim().advance(std::chrono::microseconds(100));
  }
  // The reads come 101 us apart after the one at the mark: 300 us is passed at the fourth read,
  // 1000 us at the eleventh.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 0, 0, 3, 3, 3, 3, 3, 3, 3, 12, 12}));
  expect_clean_ = false;  // the host gives up on the stalled mark
}

// The application's writes wait for the host's next fence; memory that the host unmaps before it
// never receives them, nor does memory mapped in its place.
TEST_F(SimTest, WritesPostedIntoUnmappedMemoryAreDropped) {
  sim_ = &sim::reset(sim::parse_config("page-write=5:0:aa@credit:1"));
  const Device device = open_quiet();
  device.set_mark(1);
  device.wait_mark(0x302c, 0, std::chrono::seconds(10));
  {
    const ipu::driver::HostBuffer page(4096);
    device.write_config(0x3044, 0x800);
    device.attach_buffer(5, page.data(), page.size());
    device.write_config(0x3030, 1);
    device.wait_mark(0x3030, 0, std::chrono::seconds(10));
    device.detach_buffer(5);
  }
  // The kernel hands the same place out again as a rule; were the write kept, it would land here
  // (or, elsewhere, in memory no longer mapped).
  const ipu::driver::HostBuffer again(4096);
  ipu::driver::seam::memory_fence();
  EXPECT_EQ(again.bytes()[0], 0);
}

TEST_F(SimTest, StalledMarkAndCreditAreNeverAnswered) {
  sim_ = &sim::reset(sim::parse_config("stall-mark=2 stall-credit=1"));
  const Device device = open_quiet();
  device.write_config(0x3030, 1);
  device.set_mark(1);
  sim().advance(std::chrono::seconds(1));
  EXPECT_EQ(device.read_config(0x3030), 1u);
  EXPECT_EQ(device.read_config(0x302c), 0u);
  device.set_mark(2);
  sim().advance(std::chrono::seconds(1));
  EXPECT_EQ(device.read_config(0x302c), 2u);
  // The host watches the stalled mark and credit for the device's whole limit.
  sim().advance(std::chrono::seconds(10));
  EXPECT_EQ(device.read_config(0x3030), 1u);
  EXPECT_EQ(device.read_config(0x302c), 2u);
}

}  // namespace
}  // namespace driver_test
