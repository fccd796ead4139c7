#pragma once

#include "ipu-package/application.hpp"
#include "tarvex/command.hpp"

namespace tarvex {

// Reads and verifies the package at `path`. A path that cannot be opened or read fails with the
// OS error text alone (a directory too, as "Is a directory").
ipu::package::Application read_package(const Path& path);
// The same, keeping the bytes of only the blobs that `options` names.
ipu::package::PackageRead read_package(const Path& path, const ipu::package::ReadOptions& options);

}  // namespace tarvex
