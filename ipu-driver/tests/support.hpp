#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu-driver/device.hpp"
#include "ipu-driver/error.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-sim/simulator.hpp"
#include "testing/expect_error.hpp"
#include "testing/log_capture.hpp"

namespace driver_test {

namespace sim = testing_support::sim;
using ipu::driver::Device;
using ipu::driver::DriverError;
using Kind = sim::Event::Kind;

using testing_support::error_of;
using testing_support::quiet_logs;

// Every case starts on a fresh simulated device and ends without broken protocol rules.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = &sim::reset();
    quiet_logs();
  }
  void TearDown() override {
    if (expect_clean_) {
      EXPECT_EQ(sim_->violations(), std::vector<std::string>{});
      EXPECT_EQ(sim_->end_violations(), std::vector<std::string>{});
    }
  }
  sim::Simulator& sim() { return *sim_; }
  static Device open() { return Device::open("/dev/ipu0"); }
  // Opens the device and forgets what opening it did.
  Device open_quiet() {
    Device device = open();
    sim().clear_trace();
    return device;
  }
  std::vector<std::string> system_calls() const {
    return sim_->trace({Kind::Open, Kind::Close, Kind::Ioctl, Kind::Map, Kind::Unmap});
  }

  sim::Simulator* sim_ = nullptr;
  bool expect_clean_ = true;
};

// Captures the log records of the runtime as JSON objects while it lives.
class LogCapture : public testing_support::LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "ipu_driver=trace") : testing_support::LogCapture(filter) {}
};

}  // namespace driver_test
