#pragma once

#include "ipu-platform/files.hpp"

namespace ipu::package {

// An open file descriptor. `Application::read` and `Application::write` take one by value: the
// call owns it and closes it before returning.
using File = ipu::platform::Descriptor;

}  // namespace ipu::package
