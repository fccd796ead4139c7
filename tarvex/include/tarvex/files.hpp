#pragma once

#include "ipu-platform/files.hpp"
#include "tarvex/command.hpp"

// Whole-file input and output for the procedures. Every failure is the OS error text alone.
namespace tarvex {

using ipu::platform::display_path;
using ipu::platform::read_file;
using ipu::platform::read_file_into;
using ipu::platform::write_file;

}  // namespace tarvex
