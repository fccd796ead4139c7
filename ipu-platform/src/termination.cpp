/*
 * Reports termination signals that are pending for the thread, skipping any whose disposition is
 * to be ignored. It turns the first one found into an Error naming the signal, and
 * throw_if_stopped throws that Error.
 */
#include "ipu-platform/termination.hpp"

#include <signal.h>

#include <string.h>

#include <fmt/format.h>

namespace ipu::platform {

namespace {

bool ignored(int signal) noexcept {
  struct sigaction action {};
  // Passing null as the new action reads the disposition without changing it; a failed query
  // counts as not ignored.
  return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

sigset_t watched_termination_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminationSignals)
    if (!ignored(signal)) sigaddset(&set, signal);
  return set;
}

int pending_termination_signal() noexcept {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  // The disposition is asked only of a pending signal: the usual look is one call.
  for (const int signal : kTerminationSignals)
    if (sigismember(&pending, signal) == 1 && !ignored(signal)) return signal;
  return 0;
}

std::string signal_name(int signal) {
  const char* name = sigabbrev_np(signal);
  // sigabbrev_np gives the name without its prefix, so "TERM" becomes SIGTERM; a number it does
  // not know reads as "signal 42".
  return name != nullptr ? fmt::format("SIG{}", name) : fmt::format("signal {}", signal);
}

Error stopped_by(int signal) { return Error(fmt::format("stopped by {}", signal_name(signal))); }

void throw_if_stopped() {
  if (const int signal = pending_termination_signal(); signal != 0) throw stopped_by(signal);
}

}  // namespace ipu::platform
