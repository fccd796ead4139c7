#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu-compiler/graph.hpp"
#include "ipu-compiler/schedule.hpp"

namespace ipu::compiler {

// Places every tensor share on its tiles (homes in the data region, tensor order then tile
// order) and every staging buffer of an exchange phase (exchange region, phase order then
// transfer order), first fit with phase-granular lifetimes. Throws CompileError (Memory).
// Precondition: the layouts and phases are those compile built for this valid graph.
std::vector<Allocation> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                    std::span<const Phase> phases, const CompilerOptions& options);

// Whether two inclusive phase ranges overlap (touching in one phase counts).
constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                                 std::size_t b_end) noexcept {
  return b_end >= a_start && a_end >= b_start;
}

// ceil(value / alignment) × alignment. Precondition: alignment >= 1, result fits 32 bits.
constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) noexcept {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(value) + alignment - 1) / alignment *
                                    alignment);
}

// One allocation to place with allocate_region.
struct RegionRequest {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::uint32_t alignment = 16;
  AllocationKind kind;
  std::uint32_t base = 0;   // region start
  std::uint32_t limit = 0;  // region end (exclusive)
  std::string_view label;   // names the data in the "exceeds data limit" message
};

// Every allocation made so far on each tile, for first-fit searches. A first fit is a sweep over
// the tile's allocations in address order: a live one that reaches past the cursor pushes it
// to its aligned end, and the first one that begins at or past cursor + size ends the search.
// A tile keeps its allocations sorted by (address, live_from) in blocks of bounded size, under
// a tree of summaries (address span, lifetime bounds, widest gap). The sweep steps over
// a subtree whose lifetimes miss the query's or that ends below the cursor, and crosses in one
// jump a subtree whose allocations are all live and leave no gap wide enough; so it visits
// only the allocations that can move the cursor, wherever they sit among the others.
class TileMemoryMap {
 public:
  // The lowest address at or above `base` (the base itself or an aligned end of an
  // allocation on the tile) where [address, address + size) overlaps no allocation of the
  // tile whose lifetime overlaps [live_from, live_until]. Throws "address overflow" when
  // that range would pass 32 bits.
  std::uint32_t first_fit(std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                          std::size_t live_until, std::uint32_t alignment, std::uint32_t base) const;
  // Precondition: the allocation ends within 32 bits, as every first_fit result does. Throws
  // std::invalid_argument for a phase index that does not fit 32 bits.
  void insert(const Allocation& allocation);
  // Forgets the tile's allocations; their storage serves the next tile filled.
  void clear(std::uint16_t tile);

 private:
  static constexpr std::size_t kBlockItems = 32;
  static constexpr std::size_t kFanout = 8;  // children of a summary above the blocks

  struct Placed {
    std::uint32_t address;
    std::uint32_t end;
    std::uint32_t live_from;
    std::uint32_t live_until;
  };
  // What a sweep needs to know of a run of allocations, in address order.
  struct Summary {
    std::uint32_t count = 0;
    std::uint32_t min_address = 0;
    std::uint32_t max_end = 0;
    // At least every gap between an allocation and the furthest end before it in the run.
    std::uint32_t max_gap = 0;
    std::uint32_t min_from = 0, max_from = 0, min_until = 0, max_until = 0;

    // One allocation, given at least the gap it opens before itself.
    static Summary of(const Placed& placed, std::uint32_t gap);
    void append(const Summary& next);
    // Takes in one allocation of a non-empty run, wherever it sorts, given at least the gap it
    // opens (its max_gap).
    void absorb(const Summary& one);
  };
  struct Block {
    std::uint32_t count = 0;
    std::array<Placed, kBlockItems> items;  // sorted by (address, live_from)

    // Puts `placed` in key order into a block with room; its index there.
    std::size_t place(const Placed& placed);
  };
  struct Key {
    std::uint32_t address = 0;
    std::uint32_t live_from = 0;
  };
  enum class Verdict;
  struct Sweep;
  struct Tile {
    std::vector<Block> blocks;          // in the order they were opened
    std::vector<std::uint32_t> order;   // block numbers in address order
    std::vector<Key> firsts;            // the first allocation of each block of `order`
    // Node n has children kFanout * n + 1 to kFanout * n + kFanout; the root is node 0 and the
    // leaves, one a block of `order`, start at `first_leaf`.
    std::vector<Summary> tree;
    std::size_t leaves = 0;  // a power of kFanout, at least order.size()
    std::size_t first_leaf = 0;

    bool sweep(std::size_t node, Sweep& sweep) const;
    void insert(const Placed& placed);
    // The two ways `insert` takes an allocation into the block at `position` of `order`.
    void add_to_block(std::size_t position, const Placed& placed);
    void split_block(std::size_t position, const Placed& placed);
    Summary summarise(std::size_t position) const;
    void recompute(std::size_t node);
    // Recomputes the parents of the leaves `first` to `last` (positions in `order`).
    void refresh(std::size_t first, std::size_t last);
    // Puts block number `block` at `position` of `order` and updates the tree.
    void open_block(std::size_t position, std::uint32_t block);
  };
  std::vector<Tile> tiles_;  // by tile number
  Tile spare_;               // empty, with the storage of a cleared tile
};

// Places one allocation at the first fit in its region and records it in `tiles` and
// `allocations`; "tile {} exceeds data limit allocating {}" when it would end past the limit.
const Allocation& allocate_region(std::vector<Allocation>& allocations, TileMemoryMap& tiles,
                                  const RegionRequest& request);

}  // namespace ipu::compiler
