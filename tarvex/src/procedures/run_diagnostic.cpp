#include <cstddef>
#include <vector>

#include "tarvex/device_preamble.hpp"
#include "tarvex/diagnostic.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

// The entry point and binding are chosen before any other file is read; the completion binding
// and the slice indices are looked at only once the device has run.
void run(const RunDiagnostic& command) {
  std::size_t binding_index = 0;
  std::vector<std::uint64_t> slices;
  const auto checks = [&](const ipu::package::Application& app) {
    choose_entry_point(app, std::nullopt);
    binding_index = find_output_binding(app, command.binding);
    slices = selected_slices(app.outputs[binding_index], command.slice);
    return LoadPlan{.final_mark = 0};
  };
  const LoadedRun loaded = run_device_preamble(device_run_paths(command), checks);
  run_loaded_diagnostic(loaded.device, loaded.app, choose_entry_point(loaded.app, std::nullopt),
                        loaded.app.outputs[binding_index], slices, command.break_on_sync_tile);
}

}  // namespace tarvex
