/*
 * Checks exchange counts and models routes on physical tile numbers. route_displacement derives
 * each tile's column and half from its block-pair bits and adds a lane-dependent offset. direction
 * keeps only the sign of that displacement. time_to_mux adds the displacement's magnitude to
 * crossing, edge, turn and row terms to get a cycle count. Each function depends only on the two
 * tile numbers.
 */
#include "ipu-exchange/route.hpp"

#include <cstdlib>

#include "ipu-exchange/error.hpp"

namespace ipu::exchange {

void validate_count(std::uint32_t count) {
  if (count == 0 || count > kMaxExchangeCount) throw ExchangeError::count(count);
}

namespace {

// Physical tile fields: bits 2-5 the block pair (bit 5: the upper half of the chip), bits 6 and up the row.
std::int32_t block_pair(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 2) & 15u); }

// Raw block pairs 8 to 15 fold back onto columns 7 to 0 by xor with 15, e.g. 9 gives 6.
std::int32_t column_of(std::int32_t raw) { return raw <= 7 ? raw : raw ^ 15; }

// Upper values are mirrored here too: raw 2 gives 8, and raw 9 gives 36 ^ 0x3c = 24.
std::int32_t edge_of(std::int32_t raw) { return raw > 7 ? (4 * raw) ^ 0x3c : 4 * raw; }

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = block_pair(source);
  const std::int32_t destination_raw = block_pair(destination);
  const std::int32_t source_mux =
      column_of(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
  // Each column step is worth 6. The lane then adds 1, 2, 4 or 5, depending on whether the
  // destination's half bit matches its lane or low bit.
  const std::int32_t base = (column_of(destination_raw) - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane >= 2)
    return destination_half == static_cast<std::int32_t>(destination & 1u) ? base + 2 : base + 4;
  return destination_half == destination_lane ? base + 1 : base + 5;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  // A displacement of zero or below picks 2, so 1 means the destination lies strictly on the
  // positive side.
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = block_pair(source);
  const std::int32_t destination_raw = block_pair(destination);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7u);
  const std::int32_t displacement = route_displacement(source, destination);
  // Moves source bit 5 to bit 3, and source bits 3 and 4 to bits 0 and 1.
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  // Tiles are in the same region when they share bit 5, the upper-half bit.
  const bool same_region = ((source ^ destination) & 0x20u) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta =
      static_cast<std::int32_t>((source >> 6) & 31u) - static_cast<std::int32_t>((destination >> 6) & 31u);
  // group_delta compares row bits 6 to 10. The sum can be negative, which multicast absorbs by
  // starting later.
  return crossing + edge_of(source_raw) + turn - edge_of(destination_raw) + 2 * group_delta +
         std::abs(displacement) - 34;
}

}  // namespace ipu::exchange
