/*
 * Tests the device run's preamble against a simulator that is reset for each fixture and records
 * traces, writes, open descriptors, mappings and rule violations. The fixture writes a bootloader
 * ELF and a 12-byte configuration file. Tests that need the package adjust `app_` and then call
 * `save()` before running. `run_device_preamble` takes the paths and a checks callback that sees
 * the decoded `Application` and returns a `LoadPlan`. The remaining tests cover config writes on
 * an already opened device and entry-point choice.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-sim/simulator.hpp"
#include "tarvex/device_preamble.hpp"
#include "testing/elf_builder.hpp"
#include "testing/expect_error.hpp"
#include "testing/log_capture.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

namespace {

namespace sim = testing_support::sim;
using ipu::package::Application;
using testing_support::TempDir;
using testing_support::error_of;

class DevicePreambleTest : public ::testing::Test {
 protected:
  DevicePreambleTest() : app_(testing_support::loadable_application(std::vector<std::size_t>(64, 700), 21)) {
    sim_ = &sim::reset();
    testing_support::ElfBuilder bootloader(testing_support::ElfOptions{.type = 2});
    bootloader.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x22));
    const auto bytes = bootloader.build().bytes;
    testing_support::write_file(dir_ / "boot.elf", std::string(bytes.begin(), bytes.end()));
    // The explicit length keeps the embedded zero bytes; constructing from the literal alone would
    // stop at the first one.
    testing_support::write_file(dir_ / "config.bin", std::string("IPUCFG1\0\0\0\0\0", 12));
    package_ = dir_ / "app.tvx";
    bootloader_ = dir_ / "boot.elf";
    configuration_ = dir_ / "config.bin";
  }
  // Checked after every test, so any simulator rule broken during a test fails that test.
  ~DevicePreambleTest() override { EXPECT_EQ(sim_->violations(), std::vector<std::string>{}); }

  // The preamble blocks every signal of the process; later tests in the same process must see
  // the mask they started with.
  void SetUp() override { ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &saved_mask_), 0); }
  void TearDown() override { ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr), 0); }

  // `app_` is only written to disk here, so a test must change `app_` before calling this.
  void save() {
    testing_support::quiet_logs();
    app_.write(ipu::package::File::create(package_));
  }
  tarvex::DeviceRunPaths paths() const {
    return {.package = package_, .bootloader = bootloader_, .configuration = configuration_, .device = device_};
  }

  TempDir dir_;
  Application app_;
  sim::Simulator* sim_;
  tarvex::Path package_, bootloader_, configuration_;
  std::string device_ = "/dev/ipu0";
  sigset_t saved_mask_{};
};

// The bootloader path names a missing file. The reported error is still the callback's, and the
// callback saw all 64 tiles, so the package is read and checked before the bootloader is opened.
// The empty event list shows the device was never touched.
TEST_F(DevicePreambleTest, ChecksRunOnThePackageBeforeAnyOtherFileOrTheDevice) {
  save();
  bootloader_ = dir_ / "missing.elf";
  std::size_t seen_tiles = 0;
  testing_support::quiet_logs();
  const ipu::platform::Error error = error_of<ipu::platform::Error>([&] {
    (void)tarvex::run_device_preamble(paths(), [&](const Application& app) -> tarvex::LoadPlan {
      seen_tiles = app.tiles.size();
      throw ipu::platform::Error("refused by the run's own checks");
    });
  });
  EXPECT_EQ(error.message(), "refused by the run's own checks");
  EXPECT_EQ(seen_tiles, 64u);
  EXPECT_TRUE(sim_->events().empty());
}

// The mark returned by the checks reaches the device as a write of 0x77 at 0x302c, after the
// package's own config write, which is the first write. The inner scope ends the `LoadedRun`, and
// the counts at the end show it held the device descriptor and released every descriptor and
// mapping.
TEST_F(DevicePreambleTest, LoadsWithTheMarkTheChecksReturnAndOwnsWhatItRead) {
  app_.device_config_writes = {{0x104, 7}};
  save();
  testing_support::quiet_logs();
  {
    const tarvex::LoadedRun run =
        tarvex::run_device_preamble(paths(), [](const Application&) { return tarvex::LoadPlan{.final_mark = 0x77}; });
    EXPECT_EQ(run.app, app_);
    EXPECT_EQ(run.bootloader.size(), std::filesystem::file_size(bootloader_));
    EXPECT_EQ(run.configuration.size(), 12u);
    const auto writes = sim_->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (std::pair<std::uint32_t, std::uint32_t>{0x104, 7}));
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair<std::uint32_t, std::uint32_t>{0x302c, 0x77}),
              writes.end());
    EXPECT_EQ(sim_->trace().front(), "open /dev/ipu0 flags=0x80002 blocked=all");
    EXPECT_EQ(sim_->open_descriptors(), 1u);
  }
  EXPECT_EQ(sim_->open_descriptors(), 0u);
  EXPECT_EQ(sim_->live_mappings(), 0u);
}

TEST_F(DevicePreambleTest, ConfigurationWritesStopAtTheFirstFailure) {
  // The package rules allow any aligned offset; the device refuses those past its registers.
  app_.device_config_writes = {{0x100, 1}, {0x80000, 2}, {0x108, 3}};
  // Clearing the trace after the open leaves only the config writes in it.
  const ipu::driver::Device device = ipu::driver::Device::open("/dev/ipu0");
  sim_->clear_trace();
  // Only records of target tarvex pass.
  testing_support::LogCapture records("tarvex=debug");
  const ipu::driver::DriverError error =
      error_of<ipu::driver::DriverError>([&] { tarvex::apply_device_config_writes(device, app_); });
  // Writes stop at the refused offset, so 0x108 is never written, and only the applied write
  // produces a debug record.
  EXPECT_EQ(error.message(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(sim_->trace(), std::vector<std::string>{"write 0x100 0x1"});
  ASSERT_EQ(records.records().size(), 1u);
  EXPECT_EQ(records.records()[0]["level"], "DEBUG");
  EXPECT_EQ(records.records()[0]["fields"],
            (nlohmann::json{{"message", "applied application device configuration"},
                            {"offset", "0x100"},
                            {"value", "0x00000001"}}));
}

// With no name, the first entry point is chosen. With a name, the first match wins, so the
// duplicate "a" gives command 2, not 3.
TEST(ChooseEntryPointTest, FirstMatchOrFirstOfAll) {
  Application app;
  app.entry_points = {{"b", 1, 0}, {"a", 2, 0}, {"a", 3, 0}};
  EXPECT_EQ(tarvex::choose_entry_point(app, std::nullopt).command, 1u);
  EXPECT_EQ(tarvex::choose_entry_point(app, "a").command, 2u);
  const auto choice_error = [](const Application& a, const std::optional<std::string>& name) {
    const auto error = error_of<ipu::platform::Error>([&] { (void)tarvex::choose_entry_point(a, name); });
    EXPECT_EQ(error.cause(), nullptr);
    return error.message();
  };
  // Matching is case-sensitive. An empty name counts as a given name, not as "no name", so it
  // fails as unknown rather than taking the first entry.
  EXPECT_EQ(choice_error(app, "A"), "unknown entry point A");
  EXPECT_EQ(choice_error(Application{}, std::nullopt), "package has no entry point");
  EXPECT_EQ(choice_error(Application{}, ""), "unknown entry point ");
}

}  // namespace
