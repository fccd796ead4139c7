#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-package/application.hpp"

// The steps of run-diagnostic once its application is on the device: release, completion wait,
// the time-out picture and the result words. Everything is read through the tile debug windows.
namespace tarvex {

inline constexpr std::chrono::nanoseconds kCompletionTimeout = std::chrono::seconds(10);
// Context 0 of the completion tile stops in this state once the application has finished.
inline constexpr std::uint32_t kCompletedState = 3;
inline constexpr std::uint32_t kCompletedWord = 1;
inline constexpr std::uint32_t kCountedContexts = 7;
inline constexpr std::uint32_t kContextStates = 4;
// Tiles whose stopped contexts are described on a time-out, whether or not the package has them.
inline constexpr std::array<std::uint16_t, 5> kDiagnosticTiles = {0, 2, 32, 53, 63};

// [context][state]: how many package tiles had that context in that state.
using ContextStateCounts = std::array<std::array<std::uint64_t, kContextStates>, kCountedContexts>;

// One stopped context of a diagnostic tile. Context 0 has no exception or M registers: they are 0.
struct ContextDiagnostic {
  std::uint16_t tile = 0;
  std::int32_t context = 0;
  std::uint32_t exception = 0;
  std::uint32_t program_counter = 0;
  std::uint32_t m1 = 0;
  std::uint32_t m15 = 0;
  bool operator==(const ContextDiagnostic&) const = default;
};

// The package's 32-bit tile number as the tile debug interface takes it. A number above 0xffff
// would land on another tile's window: Invalid "physical tile {} is outside the tile debug window".
std::uint16_t debug_window_tile(std::uint32_t package_tile);

// The index in `outputs` of the first output binding of that exact name: "unknown output binding {}".
std::size_t find_output_binding(const ipu::package::Application& app, std::string_view name);
// The --slice indices, or every index of the binding when none were given.
std::vector<std::uint64_t> selected_slices(const ipu::package::Binding& binding,
                                           const std::vector<std::uint64_t>& requested);

// Arms break-on-sync on each tile in order, writes 0x3044 and the entry point's credits (0 too),
// then releases the application with mark 1.
void release_diagnostic(const ipu::driver::Device& device, const ipu::package::EntryPoint& entry,
                        std::span<const std::uint16_t> break_on_sync_tiles);

// The first slice of the output binding "completion": "package has no completion binding".
const ipu::package::RegionSlice& completion_slice(const ipu::package::Application& app);

// Waits up to 10 s for context 0 of the completion tile to stop in state 3, then checks the
// completion word. On a time-out logs the device picture and throws "diagnostic completion timed
// out", unless reading the picture fails first.
void wait_for_completion(const ipu::driver::Device& device, const ipu::package::Application& app,
                         const ipu::package::RegionSlice& completion);

ContextStateCounts count_context_states(const ipu::driver::Device& device, const ipu::package::Application& app);
std::vector<ContextDiagnostic> read_context_diagnostics(const ipu::driver::Device& device);
// "[[1472, 0, 0, 0], ...]" and "[(0, 0, 0, 1234, 0, 0), ...]".
std::string format_state_counts(const ContextStateCounts& counts);
std::string format_context_diagnostics(std::span<const ContextDiagnostic> diagnostics);

// Reads and prints one word per selected slice, each line as soon as it is read.
void print_diagnostic_results(const ipu::driver::Device& device, const ipu::package::Binding& binding,
                              std::span<const std::uint64_t> slices);

// Everything after loading: release, completion, results.
void run_loaded_diagnostic(const ipu::driver::Device& device, const ipu::package::Application& app,
                           const ipu::package::EntryPoint& entry, const ipu::package::Binding& binding,
                           std::span<const std::uint64_t> slices, std::span<const std::uint16_t> break_on_sync_tiles);

}  // namespace tarvex
