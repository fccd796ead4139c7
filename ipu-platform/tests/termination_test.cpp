#include "ipu-platform/termination.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/process.hpp"

// With every signal blocked, as in a device run, a termination signal stays pending and a step of
// the run sees it; one that was ignored before the run stays ignored. Each case runs in a child
// process, since it changes the signal mask and dispositions.
namespace {

struct Case {
  std::string name;
  int ignored;  // set to SIG_IGN before the mask; 0 for none
  int sent[2];  // raised in this order; 0 for none
  std::string outcome;
};

std::optional<std::string> run_case(const Case& c) {
  return testing_support::run_forked([&] {
    if (c.ignored != 0) ::signal(c.ignored, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0) return std::string("mask");
    for (const int signal : c.sent)
      if (signal != 0) ::kill(::getpid(), signal);
    const sigset_t watched = ipu::platform::watched_termination_signals();
    std::string outcome = sigismember(&watched, c.ignored == 0 ? SIGHUP : c.ignored) == 1 ? "watched " : "unwatched ";
    try {
      ipu::platform::throw_if_stopped();
      return outcome + "running";
    } catch (const ipu::platform::Error& error) {
      return outcome + error.message();
    }
  });
}

TEST(Termination, PendingSignalsStopARunUnlessIgnored) {
  const Case cases[] = {
      {"nothing pending", 0, {0, 0}, "watched running"},
      {"SIGTERM", 0, {SIGTERM, 0}, "watched stopped by SIGTERM"},
      {"SIGQUIT", 0, {SIGQUIT, 0}, "watched stopped by SIGQUIT"},
      {"SIGUSR1 is no termination signal", 0, {SIGUSR1, 0}, "watched running"},
      {"ignored SIGHUP, as under nohup", SIGHUP, {SIGHUP, 0}, "unwatched running"},
      {"ignored SIGINT, then SIGTERM", SIGINT, {SIGINT, SIGTERM}, "unwatched stopped by SIGTERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_case(c), c.outcome);
  }
}

}  // namespace
