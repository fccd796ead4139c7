#pragma once

#include <cstdint>

#include "ipu-package/application.hpp"
#include "tarvex/command.hpp"

namespace tarvex {

// The segments of an ELF directory start here: below it lies the secondary loader.
inline constexpr std::uint64_t kElfDirectoryLowestAddress = 0x4c010;

// Builds the application of an ELF directory: one tile per file "t_{n}.elf" for n from 0 to
// tile_count - 1, keeping the loadable segments that have file bytes and start at or above
// 0x4c010; byte-identical segments share one blob. Does not apply the package rules. Throws the
// OS error of a file that cannot be read, the ELF reader's error, or an Error for a kept segment
// that does not fit 32-bit tile addresses.
ipu::package::Application elf_directory_application(const Path& directory, std::uint32_t tile_count,
                                                    std::uint32_t external_syncs);

}  // namespace tarvex
