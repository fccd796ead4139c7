#pragma once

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

// Every allocation made so far on each tile, for first-fit searches. A tile's allocations are
// kept in the order they were made, cut into chunks of bounded size; each chunk is sorted by
// address and summarised (address span, lifetimes, its longest gap), the summaries being
// updated as allocations arrive. Allocations made close together tend to live at close times
// (the planner places staging buffers phase by phase), so a search looks into the few chunks
// whose summary says they could hold a conflict and steps over the rest.
class TileMemoryMap {
 public:
  // The lowest address at or above `base` (the base itself or an aligned end of an
  // allocation on the tile) where [address, address + size) overlaps no allocation of the
  // tile whose lifetime overlaps [live_from, live_until]. Throws "address overflow" when
  // that range would pass 32 bits.
  std::uint32_t first_fit(std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                          std::size_t live_until, std::uint32_t alignment, std::uint32_t base) const;
  // Precondition: the allocation ends within 32 bits, as every first_fit result does.
  void insert(const Allocation& allocation);

 private:
  struct Placed {
    std::uint32_t address;
    std::uint32_t end;
    std::uint32_t prefix_end;  // the furthest end of this item and those before it in its chunk
    std::size_t live_from;
    std::size_t live_until;
  };
  struct Query {
    std::uint64_t size;
    std::size_t live_from;
    std::size_t live_until;
    std::uint32_t alignment;
  };
  struct Chunk {
    std::vector<Placed> items;  // sorted by address, never empty
    std::uint32_t min_address = 0;
    std::uint32_t max_end = 0;
    std::size_t min_from = 0, max_from = 0, min_until = 0, max_until = 0;
    // At least the longest gap between the items' ranges (0: they join into one span). It only
    // gates a shortcut, so it may stay above the truth when a later item fills a gap.
    std::uint32_t max_gap = 0;

    explicit Chunk(const Placed& first);
    void add(Placed placed);
    // Moves `cursor` past every item of the chunk that overlaps the query in time and in
    // address from the cursor on; returns whether it moved. Expects a chunk whose lifetimes
    // reach the query's.
    bool clear(std::uint64_t& cursor, const Query& query) const;
  };
  std::vector<std::vector<Chunk>> tiles_;  // by tile number
  mutable std::vector<const Chunk*> live_;  // first_fit's chunks that may hold a conflict
};

// Places one allocation at the first fit in its region and records it in `tiles` and
// `allocations`; "tile {} exceeds data limit allocating {}" when it would end past the limit.
const Allocation& allocate_region(std::vector<Allocation>& allocations, TileMemoryMap& tiles,
                                  const RegionRequest& request);

}  // namespace ipu::compiler
