#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ipu-sim/config.hpp"
#include "ipu-sim/sim_tile.hpp"

namespace testing_support::sim {

// The tiles whose sixteen-word debug window lies inside the configuration BAR: 0x50000 bytes
// from 0x30000, 0x40 bytes a tile.
inline constexpr std::uint32_t kWindowTiles = 0x1400;

// The tile debug windows of every tile: context states, the run/break and resume registers, and
// the instructions run through them. An instruction may run only in a context that is stopped
// (state 2 or 3); one run in a running or an inactive context is a broken rule. An instruction
// may take 100 ms, and so may a context to stop once its run/break bit is set: a host that waits
// for either must wait that long.
class TileWindow {
 public:
  using Report = std::function<void(std::string)>;

  TileWindow(const Config& config, Report violation) : config_(config), violation_(std::move(violation)) {}

  // Register `index` (0 to 15) of a tile's window at virtual time `now`.
  std::uint32_t read(std::uint16_t tile, std::uint32_t index, std::chrono::nanoseconds now);
  void write(std::uint16_t tile, std::uint32_t index, std::uint32_t value, std::chrono::nanoseconds now);

  SimTile& tile(std::uint16_t physical_tile) { return tiles_[physical_tile]; }
  // The instructions still busy and the stops still under way at `now` (tile by tile).
  std::vector<Unfinished> unfinished(std::chrono::nanoseconds now) const;
  // The memory of a tile; all zero for a tile nothing wrote.
  std::span<const std::uint8_t> memory(std::uint16_t physical_tile) const;

 private:
  void settle(SimTile& tile, std::chrono::nanoseconds now);
  void execute(SimTile& tile, std::uint32_t instruction, std::chrono::nanoseconds now);

  const Config& config_;
  Report violation_;
  std::map<std::uint16_t, SimTile> tiles_;
  std::uint32_t tdi_count_ = 0;
};

}  // namespace testing_support::sim
