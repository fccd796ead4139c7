#include <gtest/gtest.h>

#include "testing/quiet_logs.hpp"

namespace {

// Compile logs at INFO; keep the test output to the test results.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override { testing_support::quiet_logs("info"); }
};

const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

}  // namespace
