#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ipu-driver/poll.hpp"
#include "support.hpp"

// The one wait loop of the driver, on the simulated clock: each call of `ready` stands for one
// read of the device and takes a microsecond.
namespace driver_test {
namespace {

using namespace std::chrono_literals;
using ipu::driver::poll_until;
using ipu::driver::PollPace;

struct PollCase {
  const char* name;
  PollPace pace;
  int ready_at_call;  // 0: never
  bool result;
  int calls;
  std::chrono::nanoseconds elapsed;
  std::size_t sleeps;
  friend void PrintTo(const PollCase& c, std::ostream* out) { *out << c.name; }
};

class PollTest : public SimTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTest, ReadsUntilReadyOrPastTheDeadline) {
  const PollCase& c = GetParam();
  int calls = 0;
  const auto start = sim().now();
  const bool result = poll_until(c.pace, [&] {
    sim().advance(1us);
    return ++calls == c.ready_at_call;
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(sim().now() - start, c.elapsed);
  EXPECT_EQ(sim().trace({Kind::Sleep}), std::vector<std::string>(c.sleeps, "sleep 100"));
}

INSTANTIATE_TEST_SUITE_P(
    Paces, PollTest,
    ::testing::Values(
        // Ready at once: no sleep, whatever the pace.
        PollCase{"ready_at_once", {10s, 100us}, 1, true, 1, 1us, 0},
        // A zero time-out still reads once.
        PollCase{"zero_timeout_reads_once", {0s, 100us}, 0, false, 1, 1us, 0},
        // 100 us between reads; the read at or after the deadline is the last.
        PollCase{"sleeps_between_reads", {1ms, 100us}, 3, true, 3, 203us, 2},
        PollCase{"gives_up_at_the_deadline", {1ms, 100us}, 0, false, 11, 1011us, 10},
        // Without an interval it spins: reads back to back until the deadline.
        PollCase{"spins_without_interval", {100us, 0us}, 0, false, 100, 100us, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace driver_test
