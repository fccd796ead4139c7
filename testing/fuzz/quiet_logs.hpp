#pragma once

#include "seeds.hpp"
#include "testing/quiet_logs.hpp"

// The harness's seed inputs, made by the fixture builders.
std::vector<fuzz_seeds::Bytes> harness_seeds();
// Inputs that took, or without a bound would take, the harness's memory or time; made by the
// fixture builders and replayed before every fuzzing run.
std::vector<fuzz_seeds::Bytes> harness_regressions();

// Included by exactly one file of each harness program: no record is built while fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::quiet_logs();
  fuzz_seeds::write_if_asked(harness_seeds, harness_regressions);
  return 0;
}
