#pragma once

#include <cstddef>

#include "ipu-platform/files.hpp"
#include "tarvex/command.hpp"

// Whole-file input and output for the procedures. Every failure is the OS error text alone.
namespace tarvex {

using ipu::platform::display_path;
using ipu::platform::OpenWait;
using ipu::platform::read_bounded_file;
using ipu::platform::read_bounded_file_into;
using ipu::platform::read_file;
using ipu::platform::read_file_into;
using ipu::platform::StopLooks;
using ipu::platform::write_file;

// Bounds of the files read whole, each generous for its format on a C600 (a tile holds 624 KiB),
// so that a huge or endless file is refused before it takes the machine's memory.
inline constexpr std::size_t kBootloaderFileBound = std::size_t{64} << 20;
inline constexpr std::size_t kConfigurationFileBound = std::size_t{64} << 20;
inline constexpr std::size_t kTileElfFileBound = std::size_t{64} << 20;
inline constexpr std::size_t kManifestFileBound = std::size_t{64} << 20;
// A template and a patch list for each of the 1472 tiles.
inline constexpr std::size_t kIpuimgFileBound = std::size_t{256} << 20;

}  // namespace tarvex
