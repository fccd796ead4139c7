#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipu-driver/handshake.hpp"
#include "ipu-driver/loader.hpp"
#include "ipu-driver/poll.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-driver/stop.hpp"
#include "support.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

// A device run blocks every signal; a termination signal sent to it stays pending, and the run
// ends at its next step: a wait's next read, a call's next phase, the loader's next batch. The
// cases that need a pending signal run in a child process, since they change its signal mask.
namespace driver_test {
namespace {

using namespace std::chrono_literals;
using ipu::driver::DriverErrorKind;
using ipu::driver::PollPace;
using ipu::driver::WaitContext;

TEST(DriverErrorTest, StoppedShowsOnlyTheSignal) {
  const DriverError error = DriverError::stopped(SIGTERM);
  EXPECT_EQ(error.kind(), DriverErrorKind::Stopped);
  EXPECT_EQ(error.message(), "stopped by SIGTERM");
  EXPECT_EQ(error.detail(), "SIGTERM");
  EXPECT_EQ(error.cause(), nullptr);
  EXPECT_EQ(error.debug(), R"(Stopped("SIGTERM"))");
  EXPECT_EQ(ipu::platform::format_report(DriverError::stopped(SIGQUIT)), "Error: stopped by SIGQUIT\n");
}

// The report is just the stop: no "device timeout: " and no context of the wait.
TEST(WaitInContextTest, AStopPassesEveryContextUnchanged) {
  for (const WaitContext how : {WaitContext::kInTimeoutText, WaitContext::kOverError}) {
    // A context would make a platform error of it, which passes by this one.
    const DriverError error = error_of<DriverError>([&] {
      ipu::driver::wait_in_context(how, [] { return std::string("host output phase 2"); },
                                   [] { throw DriverError::stopped(SIGHUP); });
    });
    EXPECT_EQ(error.kind(), DriverErrorKind::Stopped);
    EXPECT_EQ(ipu::platform::format_report(error), "Error: stopped by SIGHUP\n");
  }
}

// In a child: `ignored` gets SIG_IGN, every signal is blocked as a device run blocks them, then
// `sent` are raised and `run` runs on a fresh simulated device; its text, or the message of the
// driver error it threw, comes back. A child that would wait for ever is killed after 30 s and
// gives nothing.
std::optional<std::string> run_blocked(int ignored, std::vector<int> sent, const std::string& sim_items,
                                       const std::function<std::string()>& run) {
  return testing_support::run_forked([&] {
    quiet_logs();
    sim::reset(sim::parse_config(sim_items));
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    ipu::driver::block_device_interrupt_signals();
    for (const int signal : sent) ::kill(::getpid(), signal);
    try {
      return run();
    } catch (const DriverError& error) {
      return error.message();
    }
  }, std::chrono::seconds(30));
}

struct PendingCase {
  const char* name;
  int ignored;
  std::vector<int> sent;
  int ready_at_call;  // 0: never
  std::string outcome;
};

// A wait reads once, then looks for a signal before it sleeps; a wait that need not wait returns
// as before. Signals ignored when the run began, and signals that end no run, leave it waiting.
TEST(PollStopTest, PendingTerminationSignalEndsTheWaitAtItsNextRead) {
  const PendingCase cases[] = {
      {"none pending", 0, {}, 0, "false after 11 reads and 10 sleeps"},
      {"SIGTERM", 0, {SIGTERM}, 0, "stopped by SIGTERM after 1 reads and 0 sleeps"},
      {"SIGINT while ready at once", 0, {SIGINT}, 1, "true after 1 reads and 0 sleeps"},
      {"SIGQUIT when ready at the third read", 0, {SIGQUIT}, 3, "stopped by SIGQUIT after 1 reads and 0 sleeps"},
      {"SIGUSR1 ends no run", 0, {SIGUSR1}, 0, "false after 11 reads and 10 sleeps"},
      {"SIGHUP ignored, as under nohup", SIGHUP, {SIGHUP}, 0, "false after 11 reads and 10 sleeps"},
      {"SIGHUP ignored, then SIGTERM", SIGHUP, {SIGHUP, SIGTERM}, 0, "stopped by SIGTERM after 1 reads and 0 sleeps"},
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    const auto outcome = run_blocked(c.ignored, c.sent, "", [&] {
      std::string result;
      try {
        const bool ready = ipu::driver::poll_until(PollPace{1ms, 100us}, [&] {
          sim::simulator().advance(1us);
          return ++reads == c.ready_at_call;
        });
        result = ready ? "true" : "false";
      } catch (const DriverError& error) {
        result = error.message();
      }
      return fmt::format("{} after {} reads and {} sleeps", result, reads,
                         sim::simulator().trace({Kind::Sleep}).size());
    });
    EXPECT_EQ(outcome, c.outcome);
  }
}

// A call may ask for 2^32 - 1 phases: each phase looks first, so no credit is written once a
// signal is pending.
TEST(PollStopTest, EveryPhaseLooksBeforeItsCredit) {
  const auto outcome = run_blocked(0, {}, "", [] {
    const Device device = Device::open("/dev/ipu0");
    ipu::driver::release_application(device);
    ::kill(::getpid(), SIGTERM);
    try {
      ipu::driver::credit_phases(device, 0xffffffff, {.settle_first = false, .context = WaitContext::kInTimeoutText},
                                 [](std::uint32_t phase) { return fmt::format("phase {}", phase); });
    } catch (const DriverError& error) {
      std::size_t credits = 0;
      for (const auto& [offset, value] : sim::simulator().writes()) credits += offset == 0x3030 ? 1 : 0;
      return fmt::format("{}; {} credits", error.message(), credits);
    }
    return std::string("every phase ran");
  });
  EXPECT_EQ(outcome, "stopped by SIGTERM; 0 credits");
}

// A signal in the wait for a batch ends the load through its error path: exchange buffers and
// ccsr restored, the transport detached and unmapped. The host stopped watching the mark long
// before the device's limit, and the device takes that from a stopped host.
TEST(PollStopTest, LoaderStopsInABatchWaitAndCleansUp) {
  const auto outcome = run_blocked(0, {}, "stall-mark=1", [] {
    sim::Simulator& device_model = sim::simulator();
    device_model.poke(ipu::driver::reg::kCcsr, 0xffffffff);
    const Device device = Device::open("/dev/ipu0");
    testing_support::ElfBuilder elf(testing_support::ElfOptions{.type = 2, .entry = 0x4c000});
    elf.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x5b));
    const ipu::driver::Loader loader(device, elf.build().bytes);
    // Well after the first batch's mark, well before its wait gives up.
    device_model.after(5ms, [] { ::kill(::getpid(), SIGTERM); });
    std::string result;
    try {
      loader.load(testing_support::loadable_application(std::vector<std::size_t>(128, 100), 4), 0);
      result = "loaded";
    } catch (const DriverError& error) {
      result = error.message();
    }
    std::string registers;
    for (std::size_t i = 0; i < ipu::driver::xb::kInstances; ++i)
      registers += fmt::format("{:x} ", device_model.peek(ipu::driver::xb::address(i)));
    const auto watched = device_model.unfinished();
    return fmt::format("{}; exchange buffers {}; ccsr {:x}; attached {}; mappings {}; {} violations; {}", result,
                       registers, device_model.peek(ipu::driver::reg::kCcsr),
                       device_model.attached_buffers().size(), device_model.live_mappings(),
                       device_model.violations().size() + device_model.end_violations().size(),
                       watched.empty() ? "nothing watched" : watched.front().what);
  });
  EXPECT_EQ(outcome,
            "stopped by SIGTERM; exchange buffers 2 2 2 2 2 2 2 2 20820a 20820a 20820a 20820a 20820a 20820a 20820a "
            "20820a ; ccsr ffffffff; attached 0; mappings 1; 0 violations; mark 1");
}

}  // namespace
}  // namespace driver_test
