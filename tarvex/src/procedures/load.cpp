#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "ipu-driver/handshake.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/device_preamble.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

constexpr std::string_view kTarget = "tarvex";

}  // namespace

// Releases the loaded application and returns at once: it keeps running after the process ends.
void run(const Load& command) {
  const LoadedRun run = run_device_preamble(device_run_paths(command), [&](const ipu::package::Application&) {
    return LoadPlan{.final_mark = command.final_mark};
  });
  const ipu::package::EntryPoint& entry = choose_entry_point(run.app, command.entry);
  ipu::driver::enable_host_access(run.device);
  for (const std::uint16_t tile : command.break_on_sync_tile) run.device.set_break_on_sync(tile, true);
  ipu::driver::release_application(run.device);
  IPU_INFO(kTarget, "application startup released", {"entry", entry.name});
  if (entry.external_syncs != 0) {
    ipu::driver::preload_credits(run.device, entry.external_syncs);
    IPU_INFO(kTarget, "application device sync credits preloaded", {"syncs", entry.external_syncs},
             {"entry", entry.name});
  }
  // In 64 bits: the largest sync count still shows its true sum.
  print_line(fmt::format("tiles={} entry={} releases={} directLoad=PASS", run.app.tiles.size(),
                         ipu::platform::name_escaped(entry.name),
                         std::uint64_t{entry.external_syncs} + 1));
}

}  // namespace tarvex
