// The program against the simulated device fails on what its device saw, so a run without a
// trace file still shows a host that broke the device's rules.
#include "ipu-sim/simulator.hpp"

namespace {

[[maybe_unused]] const bool kExitsOnComplaints = (testing_support::sim::exit_on_complaints(), true);

}  // namespace
