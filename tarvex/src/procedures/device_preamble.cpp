/*
 * Reads a package with its bootloader and configuration files, then opens and loads the device in
 * a fixed order, and hands back everything a device command needs. The caller's checks judge the
 * package and supply the final mark before any other file is read or the device is opened, so a
 * refused package or an unreadable file fails before the device is touched. choose_entry_point
 * picks the entry point by name, or the first one when no name is given.
 */
#include "tarvex/device_preamble.hpp"

#include <string_view>

#include <fmt/format.h>

#include "ipu-driver/loader.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/files.hpp"
#include "tarvex/package_file.hpp"

namespace tarvex {

namespace {

constexpr std::string_view kTarget = "tarvex";

// Opening through loading: everything that touches the device.
void prepare_device(const LoadedRun& run, std::uint32_t final_mark) {
  // The order is fixed: initialise, replay the configuration file, apply the package's own writes,
  // then load.
  run.device.initialize();
  run.device.replay_configuration(run.configuration);
  apply_device_config_writes(run.device, run.app);
  // The loader works with the device and bootloader bytes held in `run`, so `run` must already
  // hold them.
  const ipu::driver::Loader loader(run.device, run.bootloader);
  loader.load(run.app, final_mark);
}

}  // namespace

LoadedRun run_device_preamble(const DeviceRunPaths& paths, const PackageChecks& checks) {
  ipu::package::Application app = read_package(paths.package);
  // Checks that throw end the command here, before the device is touched.
  const LoadPlan plan = checks(app);
  std::vector<std::uint8_t> bootloader = read_bounded_file(paths.bootloader, kBootloaderFileBound);
  std::vector<std::uint8_t> configuration = read_bounded_file(paths.configuration, kConfigurationFileBound);
  ipu::driver::block_device_interrupt_signals();
  // The package and file bytes move into the returned run, which also holds the opened device for
  // the caller.
  LoadedRun run{.app = std::move(app),
                .bootloader = std::move(bootloader),
                .configuration = std::move(configuration),
                .device = ipu::driver::Device::open(paths.device)};
  prepare_device(run, plan.final_mark);
  return run;
}

void apply_device_config_writes(const ipu::driver::Device& device, const ipu::package::Application& app) {
  namespace log = ipu::platform::log;
  const auto& writes = app.device_config_writes;
  for (std::size_t k = 0; k < writes.size(); ++k) {
    // Looks for a stop at k = 0 and at every kWritesPerStopLook-th write after it, so a signal is
    // seen before the first write without a look per write.
    if (k % ipu::driver::kWritesPerStopLook == 0) ipu::driver::stop_if_signalled();
    const ipu::package::DeviceConfigWrite& write = writes[k];
    device.write_config(write.offset, write.value);
    // The offset is shown in unpadded hex and the value as eight hex digits, e.g. offset 0x3030,
    // value 0x00000001.
    IPU_DEBUG(kTarget, "applied application device configuration",
              {"offset", log::display(fmt::format("0x{:x}", write.offset))},
              {"value", log::display(fmt::format("0x{:08x}", write.value))});
  }
}

const ipu::package::EntryPoint& choose_entry_point(const ipu::package::Application& app,
                                                   const std::optional<std::string>& name) {
  // No name means the first entry point, and an empty list is an error.
  if (!name) {
    if (app.entry_points.empty()) throw ipu::platform::Error("package has no entry point");
    return app.entry_points.front();
  }
  // With duplicate names, the first match wins.
  for (const ipu::package::EntryPoint& entry : app.entry_points) {
    if (entry.name == *name) return entry;
  }
  throw ipu::platform::Error(fmt::format("unknown entry point {}", ipu::platform::name_escaped(*name)));
}

}  // namespace tarvex
