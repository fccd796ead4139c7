#include "ipu-exchange/topology.hpp"

#include "ipu-exchange/error.hpp"

namespace ipu::exchange {

namespace {
constexpr std::uint16_t kC600Tiles = 1472;
}

std::uint16_t c600_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  // Odd blocks run their rows downwards, so a block pair snakes up one column and down the next.
  if (block % 2u == 1u) row = 22u - row;
  const unsigned column = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

Topology Topology::c600() {
  Topology topology;
  topology.logical_to_physical.resize(kC600Tiles);
  for (std::uint16_t l = 0; l < kC600Tiles; ++l) topology.logical_to_physical[l] = c600_logical_to_physical(l);
  return topology;
}

std::uint16_t Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) throw ExchangeError::tile(logical);
  return logical_to_physical[logical];
}

}  // namespace ipu::exchange
