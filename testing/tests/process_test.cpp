#include "testing/process.hpp"

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "testing/test_allocator.hpp"

namespace {

using testing_support::run_forked;
using testing_support::run_process;

// Interrupts this process every millisecond while it lives; the handler does not ask for
// interrupted calls to be restarted.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, &previous_);
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
  }
  ~SignalStorm() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  struct sigaction previous_ {};
};

// Nothing of the run is left: no descriptor and no child process, reaped or not.
void expect_nothing_left(std::size_t descriptors_before) {
  EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, CollectsBothOutputsInputAndStatus) {
  const std::size_t before = testing_support::open_descriptor_count();
  testing_support::ProcessOptions options;
  options.input = std::string(200000, 'i');
  const auto result =
      run_process({"/bin/sh", "-c", "wc -c; printf err >&2; head -c 100000 /dev/zero | tr '\\0' o; exit 3"}, options);
  EXPECT_EQ(result.out, "200000\n" + std::string(100000, 'o'));
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(run_process({"/bin/sh", "-c", "kill -9 $$"}).status, 128 + 9);
  expect_nothing_left(before);
}

// Signals that interrupt the waits neither cut the output short nor fail the run.
TEST(RunProcess, InterruptedWaitsAreNotTheEndOfOutput) {
  SignalStorm storm;
  const auto result = run_process({"/bin/sh", "-c", "sleep 0.2; printf late; sleep 0.2; printf ' later'"});
  EXPECT_EQ(result.out, "late later");
  EXPECT_EQ(result.status, 0);
}

// A run that fails half-way kills its child and closes every descriptor it made.
TEST(RunProcess, AFailureLeavesNoDescriptorOrChildBehind) {
  const std::size_t before = testing_support::open_descriptor_count();
  {
    testing_support::FailLargeAllocations fail(1 << 20);
    EXPECT_THROW(run_process({"/bin/sh", "-c", "head -c 8388608 /dev/zero"}), std::bad_alloc);
  }
  expect_nothing_left(before);
}

TEST(RunForked, ReturnsWhatTheChildReturned) {
  const std::size_t before = testing_support::open_descriptor_count();
  // More than a pipe holds: the parent reads it in many pieces.
  const std::string big(1 << 20, 'b');
  EXPECT_EQ(run_forked([&] { return big; }), big);
  EXPECT_EQ(run_forked([] { return std::string(); }), std::string());
  expect_nothing_left(before);
}

// A child that dies or fails gives nothing back, at once.
TEST(RunForked, AFailedChildGivesNothing) {
  const std::size_t before = testing_support::open_descriptor_count();
  EXPECT_EQ(run_forked([]() -> std::string { std::abort(); }), std::nullopt);
  EXPECT_EQ(run_forked([]() -> std::string { _exit(5); }), std::nullopt);
  EXPECT_EQ(run_forked([]() -> std::string { throw std::runtime_error("no"); }), std::nullopt);
  expect_nothing_left(before);
}

// A child that would never end is killed at its limit, with every signal blocked too; one that
// ends in time returns as without a limit.
TEST(RunForked, AChildPastItsLimitIsKilled) {
  const std::size_t before = testing_support::open_descriptor_count();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_forked(
                [] {
                  sigset_t all;
                  sigfillset(&all);
                  pthread_sigmask(SIG_BLOCK, &all, nullptr);
                  for (;;) pause();
                  return std::string();
                },
                std::chrono::milliseconds(200)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(run_forked([] { return std::string("done"); }, std::chrono::seconds(30)), "done");
  expect_nothing_left(before);
}

TEST(RunForked, InterruptedReadsAreNotTheEndOfOutput) {
  SignalStorm storm;
  EXPECT_EQ(run_forked([] {
              usleep(200000);
              return std::string("done");
            }),
            "done");
}

// Every allocation changes errno in test programs, also that of an exception object; a number
// saved in a local before the throw survives it.
TEST(TestAllocator, AllocationsChangeErrno) {
  struct Thrown {
    int error_number;
  };
  errno = EACCES;
  void* memory = ::operator new(16);
  EXPECT_EQ(errno, 0);
  ::operator delete(memory);
  errno = EACCES;
  const int saved = errno;
  try {
    throw Thrown{saved};
  } catch (const Thrown& thrown) {
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(thrown.error_number, EACCES);
  }
}

}  // namespace
