#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ipu-sim/host_watch.hpp"
#include "ipu-sim/tile_memory.hpp"

namespace testing_support::sim {

struct SimContext {
  std::uint32_t state = 0;  // 0 inactive, 1 running, 2 or 3 stopped
  std::array<std::uint32_t, 16> m{};
  std::uint32_t program_counter = 0;
  std::uint32_t worker_status = 0;
  std::optional<std::chrono::nanoseconds> stops_at;  // a requested stop still under way
  std::optional<HostWatch> stop;  // from the host's stop request (its run/break bit) until it stops
};

// One tile's debug window and the state behind it. The instructions are modelled with M
// register 0 as the scratch value: the address step loads debug data into it, the load step
// replaces it with the memory word, the program counter and worker status steps load those, and
// "put debug data m" copies an M register into debug data.
struct SimTile {
  std::array<std::uint32_t, 16> registers{};  // as last written; 0 and 8 are computed on reads
  std::array<SimContext, 16> contexts{};
  TileMemory memory;
  std::uint32_t status = 0;  // TDI status once not busy
  std::chrono::nanoseconds busy_until{0};
  bool stuck = false;                                              // busy for ever
  HostWatch instruction;                                           // the last instruction started
  std::vector<std::pair<std::uint32_t, std::uint32_t>> executed;  // (context, instruction), with keep_calls
};

}  // namespace testing_support::sim
