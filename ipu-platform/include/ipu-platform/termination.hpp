#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include "ipu-platform/error.hpp"

// The signals that end a device run. A device run blocks every signal and never unblocks it, so
// these stay pending once sent; each wait and each step of the run looks for them.
namespace ipu::platform {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT.
inline constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A step that moves many bytes (populates or copies memory, reads or writes a file) looks once
// every this many: 32 MiB take some 10 to 20 ms, a look well under a microsecond.
inline constexpr std::size_t kBytesPerStopLook = std::size_t{32} << 20;

// The termination signals that are not ignored: one whose disposition is SIG_IGN (SIGHUP under
// nohup, SIGINT in a background job) stays ignored, though blocked it would still turn pending.
sigset_t watched_termination_signals() noexcept;

// The first watched termination signal pending for the thread or the process; 0 for none. It
// stays pending, so every later look of the run sees it too.
int pending_termination_signal() noexcept;

// "SIGTERM" and the like.
std::string signal_name(int signal);

// "stopped by SIGTERM".
Error stopped_by(int signal);

// Throws stopped_by() of a pending watched termination signal; a step of a run that a file or the
// device may repeat without end calls it.
void throw_if_stopped();

}  // namespace ipu::platform
