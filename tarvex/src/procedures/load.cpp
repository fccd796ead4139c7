#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "ipu-driver/registers.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/device_preamble.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

constexpr std::string_view kTarget = "tarvex";
constexpr std::uint32_t kReleaseMark = 1;

}  // namespace

// Releases the loaded application and returns at once: it keeps running after the process ends.
void run(const Load& command) {
  namespace reg = ipu::driver::reg;
  const LoadedRun run = run_device_preamble(
      {command.package, command.bootloader, command.configuration, command.device},
      [&](const ipu::package::Application&) { return command.final_mark; });
  const ipu::package::EntryPoint& entry = choose_entry_point(run.app, command.entry);
  run.device.write_config(reg::kHostAccess, reg::kHostAccessEnable);
  for (const std::uint16_t tile : command.break_on_sync_tile) run.device.set_break_on_sync(tile, true);
  run.device.set_mark(kReleaseMark);
  IPU_INFO(kTarget, "application startup released", {"entry", entry.name});
  if (entry.external_syncs != 0) {
    run.device.write_config(reg::kGs2, entry.external_syncs);
    IPU_INFO(kTarget, "application device sync credits preloaded", {"syncs", entry.external_syncs},
             {"entry", entry.name});
  }
  // In 64 bits: the largest sync count still shows its true sum.
  print_line(fmt::format("tiles={} entry={} releases={} directLoad=PASS", run.app.tiles.size(),
                         ipu::platform::control_escaped(entry.name),
                         std::uint64_t{entry.external_syncs} + 1));
}

}  // namespace tarvex
