#include <gtest/gtest.h>

#include "ipu-platform/log.hpp"

namespace {

// Compile logs at INFO; keep the test output to the test results.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ipu::platform::log::Config config;
    config.writer = [](std::string_view) {};
    ipu::platform::log::install(std::move(config));
  }
};

const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

}  // namespace
