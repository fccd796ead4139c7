#pragma once

#include <cstddef>
#include <cstdint>
#include <compare>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu-compiler/graph.hpp"

namespace ipu::exchange {
struct Topology;
}

namespace ipu::compiler {

// One exchange phase lowered to exchange programs; defined with the exchange lowering.
struct LoweredExchangePhase;

// Where a schedule may place data on every tile: staging buffers in the exchange region,
// tensor homes in the data region (both half-open).
struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = 0x50000;
  std::uint32_t exchange_limit = 0x58000;
  std::uint32_t data_base = 0x58000;
  std::uint32_t data_limit = 0xe0000;

  bool operator==(const CompilerOptions&) const = default;
};

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// Which tiles hold a share of a tensor: always tiles 0 .. n-1 in ascending order.
struct Layout {
  TensorId tensor = 0;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;

  bool operator==(const Layout&) const = default;
};

// One move of one tensor share between two logical tiles.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;

  bool operator==(const Transfer&) const = default;
};

// What selects and parameterises the compute kernel of one tile.
struct SpecializationKey {
  std::string operation;
  Shape shape;
  std::uint8_t worker_count = 1;
  std::string role;  // "tail" on the last tile of the output layout, else "body"
  std::uint32_t alignment = 16;

  bool operator==(const SpecializationKey&) const = default;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output = 0;
  std::vector<TensorId> inputs;
  SpecializationKey specialization;

  bool operator==(const KernelCommand&) const = default;
};

// Moves the input shares an operation needs; stands directly before its compute phase.
struct ExchangePhase {
  std::vector<Transfer> transfers;

  bool operator==(const ExchangePhase&) const = default;
};

// One operation's work: one command per tile of its output layout, in tile order.
struct ComputePhase {
  OpId op = 0;
  std::vector<KernelCommand> commands;

  bool operator==(const ComputePhase&) const = default;
};

using Phase = std::variant<ExchangePhase, ComputePhase>;

// The tensor's home share on a tile of its layout (data region).
struct Home {
  bool operator==(const Home&) const = default;
};

// The buffer that receives a transferred share in exchange phase `phase` (exchange region).
struct ExchangeStaging {
  std::size_t phase = 0;

  bool operator==(const ExchangeStaging&) const = default;
};

using AllocationKind = std::variant<Home, ExchangeStaging>;

// One placed piece of tensor data on one tile, held in phases live_from..live_until
// (inclusive; graph outputs live until one past the last phase).
struct Allocation {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind;

  bool operator==(const Allocation&) const = default;
};

struct Schedule {
  std::vector<Layout> layouts;  // one per tensor, at the tensor's index
  std::vector<Phase> phases;    // phase numbers are indices into this list
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  // Bytes each tile uses at its peak, measured from the lower region base; only tiles that
  // hold an allocation have an entry.
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  // Lowers every exchange phase onto the topology's exchange programs, in phase order.
  // Defined with the exchange lowering, whose header declares LoweredExchangePhase.
  std::vector<LoweredExchangePhase> lower_exchanges(const ipu::exchange::Topology& topology) const;

  bool operator==(const Schedule&) const = default;
};

// The allocations of a schedule by (tensor, tile), each list in allocation order, so that
// finding a tensor's data on a tile does not scan the whole allocation list. Borrows the
// allocation list, which must outlive the index and stay unchanged.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  // Indices into the allocation list, ascending.
  std::span<const std::size_t> find(TensorId tensor, std::uint16_t tile) const;
  // The first allocation of (tensor, tile) that satisfies `match`, or nullptr.
  template <class Match>
  const Allocation* first(TensorId tensor, std::uint16_t tile, Match&& match) const {
    for (std::size_t index : find(tensor, tile)) {
      if (match(allocations_[index])) return &allocations_[index];
    }
    return nullptr;
  }

 private:
  struct Key {
    TensorId tensor;
    std::uint16_t tile;
    auto operator<=>(const Key&) const = default;
  };
  std::span<const Allocation> allocations_;
  // Parallel lists sorted by (key, index): a lookup is one binary search.
  std::vector<Key> keys_;
  std::vector<std::size_t> indices_;
};

}  // namespace ipu::compiler
