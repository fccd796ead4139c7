/*
 * Runs an already loaded diagnostic application and prints its results as one line per selected
 * output slice. run_loaded_diagnostic releases the application, waits for context 0 of the
 * completion binding's tile to reach kCompletedState, and checks the stored completion word. Only
 * then does it read each selected slice as one u32. On a timeout it logs counts of context states
 * over all package tiles, along with register readings of the stopped contexts on
 * kDiagnosticTiles, and then throws. Every package tile number passes through debug_window_tile,
 * which refuses numbers above 16 bits.
 */
#include "tarvex/diagnostic.hpp"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu-driver/handshake.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-driver/tile_debug.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/output.hpp"

namespace tarvex {

namespace {

namespace log = ipu::platform::log;
using ipu::driver::Device;
using ipu::driver::DriverError;
using ipu::package::Application;
using ipu::package::Binding;
using ipu::package::RegionSlice;

constexpr std::string_view kTarget = "tarvex";
// Bytes in one result slice: each printed slice must be exactly one u32.
constexpr std::uint32_t kResultWordSize = 4;

// Reading the picture may fail on the device; that error then ends the command instead.
[[noreturn]] void report_timeout(const Device& device, const Application& app) {
  // Built first so that the message logged and the error thrown are the same.
  const ipu::platform::Error timeout("diagnostic completion timed out");
  const std::string states = format_state_counts(count_context_states(device, app));
  const std::string diagnostics = format_context_diagnostics(read_context_diagnostics(device));
  IPU_ERROR(kTarget, "diagnostic application did not complete", {"states", log::display(states)},
            {"context_diagnostics", log::display(diagnostics)}, {"error", log::display(timeout.message())});
  throw timeout;
}

}  // namespace

// Tile 1215 becomes 1215; tile 70000 exceeds 65535 and throws DriverError::invalid.
std::uint16_t debug_window_tile(std::uint32_t package_tile) {
  if (package_tile > std::numeric_limits<std::uint16_t>::max())
    throw DriverError::invalid(fmt::format("physical tile {} is outside the tile debug window", package_tile));
  return static_cast<std::uint16_t>(package_tile);
}

std::size_t find_output_binding(const Application& app, std::string_view name) {
  for (std::size_t i = 0; i < app.outputs.size(); ++i)
    if (app.outputs[i].name == name) return i;
  // The first binding with the name wins; the name is escaped in the message.
  throw ipu::platform::Error(fmt::format("unknown output binding {}", ipu::platform::name_escaped(name)));
}

// An empty request selects every slice: a binding with 3 slices gives {0, 1, 2}. A request is
// returned unchecked, and print_diagnostic_results refuses out-of-range indices.
std::vector<std::uint64_t> selected_slices(const Binding& binding, const std::vector<std::uint64_t>& requested) {
  if (!requested.empty()) return requested;
  std::vector<std::uint64_t> all(binding.slices.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

void release_diagnostic(const Device& device, const ipu::package::EntryPoint& entry,
                        std::span<const std::uint16_t> break_on_sync_tiles) {
  // The credits go in before the release: a signal must stop the run before them, or they would
  // wait in 0x3030 for an application that never starts.
  ipu::driver::stop_if_signalled();
  // Break-on-sync is set while the application is still held, before host access and release.
  for (const std::uint16_t tile : break_on_sync_tiles) device.set_break_on_sync(tile, true);
  ipu::driver::enable_host_access(device);
  ipu::driver::preload_credits(device, entry.external_syncs);
  ipu::driver::release_application(device);
}

// Only the first binding named "completion" counts, and only its first slice is used. If that
// binding has no slices, the loop breaks and the error is thrown, even when a later binding has
// the same name.
const RegionSlice& completion_slice(const Application& app) {
  for (const Binding& binding : app.outputs) {
    if (binding.name != "completion") continue;
    if (binding.slices.empty()) break;
    return binding.slices.front();
  }
  throw ipu::platform::Error("package has no completion binding");
}

void wait_for_completion(const Device& device, const Application& app, const RegionSlice& completion) {
  const std::uint16_t tile = debug_window_tile(completion.tile);
  // report_timeout never returns, so the word is read only after the state was reached.
  if (!ipu::driver::wait_tile_context_state(device, tile, 0, kCompletedState, kCompletionTimeout))
    report_timeout(device, app);
  // The state alone is not enough: a coordinator that trapped can reach it without storing
  // kCompletedWord.
  if (device.read_tile_word(tile, completion.tile_address) != kCompletedWord)
    throw ipu::platform::Error("coordinator trapped before storing completion");
}

ContextStateCounts count_context_states(const Device& device, const Application& app) {
  // The counts are indexed [context][state], for contexts 0 up to kCountedContexts - 1 on every
  // tile of the package.
  ContextStateCounts counts{};
  for (const auto& image : app.tiles) {
    // Looks for a stop once per tile, since a large package means many device reads.
    ipu::driver::stop_if_signalled();
    const std::uint16_t tile = debug_window_tile(image.physical_tile);
    for (std::uint32_t context = 0; context < kCountedContexts; ++context)
      ++counts[context][device.tile_context_state(tile, context)];
  }
  return counts;
}

std::vector<ContextDiagnostic> read_context_diagnostics(const Device& device) {
  std::vector<ContextDiagnostic> out;
  for (const std::uint16_t tile : kDiagnosticTiles) {
    // Context 0 of a stopped tile reports only its program counter.
    if (ipu::driver::is_stopped(device.tile_context_state(tile, 0)))
      out.push_back({.tile = tile, .context = 0, .program_counter = device.read_tile_program_counter(tile, 0)});
    // Context 1 of a stopped tile also reports its exception, taken from the worker status, and m
    // registers 1 and 15.
    if (ipu::driver::is_stopped(device.tile_context_state(tile, 1))) {
      const auto exception = ipu::driver::tile_exception_from_status(device.read_tile_worker_status(tile, 1));
      const std::uint32_t program_counter = device.read_tile_program_counter(tile, 1);
      const std::uint32_t m1 = device.read_tile_m_register(tile, 1, 1);
      const std::uint32_t m15 = device.read_tile_m_register(tile, 1, 15);
      out.push_back({.tile = tile,
                     .context = 1,
                     .exception = static_cast<std::uint32_t>(exception),
                     .program_counter = program_counter,
                     .m1 = m1,
                     .m15 = m15});
    }
  }
  return out;
}

std::string format_state_counts(const ContextStateCounts& counts) {
  std::string out = "[";
  for (std::size_t c = 0; c < counts.size(); ++c) {
    if (c != 0) out += ", ";
    // Two contexts with counts {1, 0} and {0, 2} give "[[1, 0], [0, 2]]".
    out += fmt::format("[{}]", fmt::join(counts[c], ", "));
  }
  return out + "]";
}

std::string format_context_diagnostics(std::span<const ContextDiagnostic> diagnostics) {
  std::string out = "[";
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    const ContextDiagnostic& d = diagnostics[i];
    if (i != 0) out += ", ";
    // Each entry becomes a tuple of decimals, e.g. "(5, 1, 3, 4096, 0, 12)".
    out += fmt::format("({}, {}, {}, {}, {}, {})", d.tile, d.context, d.exception, d.program_counter, d.m1, d.m15);
  }
  return out + "]";
}

void print_diagnostic_results(const Device& device, const Binding& binding, std::span<const std::uint64_t> slices) {
  for (const std::uint64_t index : slices) {
    ipu::driver::stop_if_signalled();
    // The index is checked against the binding before any device read.
    if (index >= binding.slices.size()) throw ipu::platform::Error(fmt::format("binding slice {} is out of range", index));
    const RegionSlice& slice = binding.slices[index];
    if (slice.size != kResultWordSize) throw ipu::platform::Error("diagnostic binding slices must contain one u32");
    const std::uint32_t value = device.read_tile_word(debug_window_tile(slice.tile), slice.tile_address);
    // E.g. "binding=result slice=0 physicalTile=12 value=1", with the value in decimal.
    print_line(fmt::format("binding={} slice={} physicalTile={} value={}", ipu::platform::name_escaped(binding.name),
                           index, slice.tile, value));
  }
}

void run_loaded_diagnostic(const Device& device, const Application& app, const ipu::package::EntryPoint& entry,
                           const Binding& binding, std::span<const std::uint64_t> slices,
                           std::span<const std::uint16_t> break_on_sync_tiles) {
  // Results are read only after completion is confirmed; any failure before that throws and prints
  // nothing.
  release_diagnostic(device, entry, break_on_sync_tiles);
  wait_for_completion(device, app, completion_slice(app));
  print_diagnostic_results(device, binding, slices);
}

}  // namespace tarvex
