#pragma once

#include "ipu-platform/log.hpp"

// Included by exactly one file of each harness program: no record is built while fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::platform::log::Config config;
  config.filter = *ipu::platform::log::Filter::parse("off");
  ipu::platform::log::install(std::move(config));
  return 0;
}
