#pragma once

#include "ipu-platform/log.hpp"
#include "seeds.hpp"

// The harness's seed inputs, made by the fixture builders.
std::vector<fuzz_seeds::Bytes> harness_seeds();

// Included by exactly one file of each harness program: no record is built while fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::platform::log::Config config;
  config.filter = *ipu::platform::log::Filter::parse("off");
  ipu::platform::log::install(std::move(config));
  fuzz_seeds::write_if_asked(harness_seeds);
  return 0;
}
