#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ipu-driver/device.hpp"
#include "ipu-driver/error.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/error.hpp"

// The steps of the host's handshake with a loaded application: the release, host access, sync
// credits on gs2 and the waits for them. Every device run is built from these, so that a rule,
// a limit or a wait of the protocol lives in one place.
namespace ipu::driver {

// The HSP mark that releases a loaded application.
inline constexpr std::uint32_t kReleaseMark = 1;

// Opens the host's access to the device's host buffers (0x3044), as before every release and attach.
void enable_host_access(const Device& device);
// Opens host access and attaches `index`, as before every host page a run attaches; the
// attachment holds it until it goes.
BufferAttachment attach_host_page(const Device& device, std::uint32_t index, const std::uint8_t* address,
                                  std::size_t size);
// Writes the release mark into gs1; the application starts. Every device run releases through
// here, so its look for a termination signal is each run's last before the application runs.
void release_application(const Device& device);
// Writes `credits` into gs2 without waiting for them.
void preload_credits(const Device& device, std::uint32_t credits);
// Waits up to 10 s for gs2 to read 0: the application has taken every credit given so far.
void wait_credits_taken(const Device& device);
// Writes `credits` into gs2 and waits for them to be taken.
void give_credits(const Device& device, std::uint32_t credits);

// How a failed wait carries its context: as a new Timeout whose text is the context, ": " and the
// whole inner message (the loader and the host session), or as a context over the wait's error,
// which the report shows under "Caused by:" (the output phases of run-output).
enum class WaitContext { kInTimeoutText, kOverError };

// Runs `wait`; a DriverError it throws gets the context text that `describe` makes. A stop by a
// signal is no failure of the wait and passes as it is.
template <class Describe, class Wait>
void wait_in_context(WaitContext how, Describe&& describe, Wait&& wait) {
  try {
    std::forward<Wait>(wait)();
  } catch (const DriverError& error) {
    if (error.kind() == DriverError::Kind::Stopped) throw;
    std::string context = std::forward<Describe>(describe)();
    if (how == WaitContext::kOverError) throw ipu::platform::context(std::move(context), error);
    throw DriverError::timeout(std::move(context) + ": " + error.message());
  }
}

// How the phases of a call are stepped: whether each phase first waits for gs2 to read 0 (the
// host session), and how the wait for its credit carries the phase's context.
struct PhaseCredits {
  bool settle_first = false;
  WaitContext context = WaitContext::kInTimeoutText;
};

// One credit per phase, each waited for; the wait's error gets `describe(phase)` as its context.
// A package may ask for 2^32 - 1 phases, hours of a legitimate run: each phase first looks for a
// termination signal, also where the device answers before a wait has to poll.
template <class Describe>
void credit_phases(const Device& device, std::uint32_t phases, const PhaseCredits& how, Describe&& describe) {
  for (std::uint32_t phase = 0; phase < phases; ++phase) {
    stop_if_signalled();
    if (how.settle_first) wait_credits_taken(device);
    preload_credits(device, 1);
    wait_in_context(how.context, [&] { return describe(phase); }, [&] { wait_credits_taken(device); });
  }
}

}  // namespace ipu::driver
