#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu-exchange/words.hpp"

namespace ipu::exchange {

// A point-to-point exchange: the sender's executable row and the receiver's row, whose word 0 is
// still the patch index (finish it with finalize_point_receiver).
struct Plan {
  ExchangeRow sender{};
  ExchangeRow receiver{};
  bool operator==(const Plan&) const = default;
};

// A multicast: the sender's row and one executable row per receiver, in the caller's order.
struct MulticastPlan {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;
  bool operator==(const MulticastPlan&) const = default;
};

// The table from logical tile number to physical tile number. Build it once and share it.
struct Topology {
  std::vector<std::uint16_t> logical_to_physical;

  static Topology c600();

  // Throws ExchangeError::Tile for a logical number at or beyond the tile count.
  std::uint16_t physical(std::uint16_t logical) const;
  std::size_t tile_count() const { return logical_to_physical.size(); }

  // Plans `count` words from one logical tile to another; the data reaches the receiver's
  // multiplexer at cycle 112. Throws ExchangeError.
  Plan point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical, std::uint32_t count) const;
  // Plans `count` words from one logical tile to every tile of `receiver_logical`, starting no
  // earlier than `schedule_offset` cycles after the routes' own earliest start. Throws ExchangeError.
  MulticastPlan multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                          std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

// The C600 mapping rule for one logical tile (0 to 1471).
std::uint16_t c600_logical_to_physical(std::uint16_t logical);

}  // namespace ipu::exchange
