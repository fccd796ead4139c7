#include <cerrno>

#include "ipu-sim/simulator.hpp"
#include "support.hpp"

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

TEST(SimulatorConfigTest, RefusesBadItems) {
  for (const char* text : {"bogus", "open-error", "open-error=ENOPE", "register=1", "ioctl-error=1:2",
                           "mark-never-acknowledged=1", "register=0x:1"}) {
    EXPECT_THROW(sim::parse_config(text), std::invalid_argument) << text;
  }
}

TEST_F(SimTest, AutoloaderBusyBitClearsUnlessFaulted) {
  const Device device = open_quiet();
  device.write_config(0x2068, 0x100100);
  EXPECT_EQ(device.read_config(0x2068), 0x100100u);
  sim().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(device.read_config(0x2068), 0x100000u);
  sim().faults().autoloader_stays_busy = true;
  device.write_config(0x2068, 0x100);
  sim().advance(std::chrono::seconds(3));
  EXPECT_EQ(device.read_config(0x2068), 0x100u);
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

}  // namespace
}  // namespace driver_test
