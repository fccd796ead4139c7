#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-package/application.hpp"
#include "tarvex/command.hpp"

// The opening sequence that every device run shares.
namespace tarvex {

// Where a device run finds its inputs.
struct DeviceRunPaths {
  const Path& package;
  const Path& bootloader;
  const Path& configuration;
  const std::string& device;
};

// The paths of any device command.
template <class DeviceCommand>
DeviceRunPaths device_run_paths(const DeviceCommand& command) {
  return {.package = command.package,
          .bootloader = command.bootloader,
          .configuration = command.configuration,
          .device = command.device};
}

// What a run's own checks of the package decide for loading it.
struct LoadPlan {
  // The final mark for Loader::load.
  std::uint32_t final_mark = 0;
};

// A run's own checks, made on the package before any other file is read.
using PackageChecks = std::function<LoadPlan(const ipu::package::Application&)>;

// What a device run owns once its application is loaded. Members in creation order, so that they
// release in reverse: the device first, then the file bytes, then the application.
struct LoadedRun {
  ipu::package::Application app;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  ipu::driver::Device device;
};

// Reads the package, runs `checks` on it before any other file is read, then reads the bootloader
// and configuration files, blocks signals, opens, initialises and configures the device, applies
// the package's device configuration writes and loads the application with the checks' final
// mark.
LoadedRun run_device_preamble(const DeviceRunPaths& paths, const PackageChecks& checks);

// Writes the package's device configuration writes in package order, one DEBUG event each.
void apply_device_config_writes(const ipu::driver::Device& device, const ipu::package::Application& app);

// The entry point a run uses: the first with the given name ("unknown entry point {}"), or the
// package's first ("package has no entry point").
const ipu::package::EntryPoint& choose_entry_point(const ipu::package::Application& app,
                                                   const std::optional<std::string>& name);
}  // namespace tarvex
