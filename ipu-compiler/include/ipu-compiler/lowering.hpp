#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ipu-compiler/graph.hpp"
#include "ipu-compiler/schedule.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-exchange/words.hpp"

namespace ipu::compiler {

// How the rows of a lowered group address tile memory; lowering only produces Absolute.
enum class ExchangeAddressing : std::uint8_t { Relative, Absolute };

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 when the phase has a group, else 0
  std::uint64_t estimated_cycles = 0;  // the horizon at which every tile program of the phase ends
  std::uint64_t payload_words = 0;     // words moved by all groups of the phase

  bool operator==(const ExchangeCost&) const = default;
};

// One planned exchange: one sender, one tensor share, one or more receivers, with rows that
// are executable and carry absolute addresses.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  ipu::exchange::ExchangeRow sender{};
  std::vector<ipu::exchange::ExchangeRow> receivers;  // one per destination, in destination order

  bool operator==(const LoweredExchangeGroup&) const = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot by slot
  // The finished exchange program of every tile that takes part, keyed by logical tile.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index of the exchange phase in the schedule
  std::vector<LoweredExchangeEpoch> epochs;  // empty without groups, else exactly one
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// One exchange group while it is being scheduled.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;

  bool operator==(const PendingGroup&) const = default;
};

// Merges transfers with equal source, tensor and size into one group, in the order of each
// group's first transfer; destinations ascending without repeats.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// Whether two groups would need one tile in two roles, or in one role twice, at once.
// Destination lists must be ascending.
bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations);

// Saturation-degree colouring of the groups' conflict graph: one colour per group, ties
// broken by degree, then the smaller source, then the smaller tensor, then the later group.
std::vector<std::size_t> color_exchange_groups(std::span<const PendingGroup> groups);

}  // namespace ipu::compiler
