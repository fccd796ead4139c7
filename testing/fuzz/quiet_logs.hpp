#pragma once

#include "seeds.hpp"
#include "testing/quiet_logs.hpp"

// The harness's seed inputs, made by the fixture builders.
std::vector<fuzz_seeds::Bytes> harness_seeds();

// Included by exactly one file of each harness program: no record is built while fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::quiet_logs();
  fuzz_seeds::write_if_asked(harness_seeds);
  return 0;
}
