#include "ipu-compiler/memory.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/error.hpp"

namespace ipu::compiler {

namespace {

constexpr std::uint64_t kAddressSpace = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kStagingAlignment = 16;

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
  std::uint64_t a = std::max<std::uint32_t>(alignment, 1);
  return (value + a - 1) / a * a;
}

CompileError data_limit_error(std::uint16_t tile, std::string_view label) {
  return CompileError::memory(fmt::format("tile {} exceeds data limit allocating {}", tile, label));
}

// Allocations per chunk of a tile's list.
constexpr std::size_t kChunkItems = 32;

void check_address_space(std::uint64_t cursor, std::uint64_t size) {
  if (cursor + size > kAddressSpace) throw CompileError::memory("address overflow");
}

}  // namespace

TileMemoryMap::Chunk::Chunk(const Placed& first)
    : min_address(first.address),
      max_end(first.end),
      min_from(first.live_from),
      max_from(first.live_from),
      min_until(first.live_until),
      max_until(first.live_until) {
  items.reserve(kChunkItems);
  items.push_back(first);
  items.back().prefix_end = first.end;
}

void TileMemoryMap::Chunk::add(Placed placed) {
  min_address = std::min(min_address, placed.address);
  max_end = std::max(max_end, placed.end);
  min_from = std::min(min_from, placed.live_from);
  max_from = std::max(max_from, placed.live_from);
  min_until = std::min(min_until, placed.live_until);
  max_until = std::max(max_until, placed.live_until);

  auto at = std::upper_bound(items.begin(), items.end(), placed.address,
                             [](std::uint32_t address, const Placed& p) { return address < p.address; });
  // A new item splits at most one gap, whose parts are no longer than it was, or opens one
  // before or after the old span; counting both parts covers every case.
  const bool first = at == items.begin();
  const std::uint32_t before = first ? placed.address : std::prev(at)->prefix_end;
  max_gap = std::max(max_gap, placed.address - std::min(placed.address, before));
  if (at != items.end()) max_gap = std::max(max_gap, at->address - std::min(at->address, std::max(before, placed.end)));
  at = items.insert(at, placed);
  at->prefix_end = first ? placed.end : std::max(before, placed.end);
  // The later items' furthest ends rise to the new end where they were below it.
  for (++at; at != items.end() && at->prefix_end < placed.end; ++at) at->prefix_end = placed.end;
}

bool TileMemoryMap::Chunk::clear(std::uint64_t& cursor, const Query& query) const {
  if (min_address >= cursor + query.size || max_end <= cursor) return false;     // none in reach
  const std::uint64_t start = cursor;
  // Every item live with it and no gap as long as it: walking them would end past the furthest
  // end.
  if (query.size > max_gap && min_until >= query.live_from && max_from <= query.live_until) {
    cursor = align_up(max_end, query.alignment);
    check_address_space(cursor, query.size);
    return true;
  }
  // Items before the first whose prefix reaches past the cursor all end at or below it.
  auto item = std::upper_bound(items.begin(), items.end(), cursor,
                               [](std::uint64_t c, const Placed& p) { return c < p.prefix_end; });
  for (; item != items.end() && item->address < cursor + query.size; ++item) {
    if (item->end <= cursor || !lifetimes_overlap(item->live_from, item->live_until, query.live_from, query.live_until)) {
      continue;
    }
    cursor = align_up(item->end, query.alignment);
    check_address_space(cursor, query.size);
  }
  return cursor != start;
}

std::uint32_t TileMemoryMap::first_fit(std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                                       std::size_t live_until, std::uint32_t alignment,
                                       std::uint32_t base) const {
  std::uint64_t cursor = base;
  check_address_space(cursor, size);
  if (tile >= tiles_.size()) return base;
  const std::vector<Chunk>& chunks = tiles_[tile];
  const Query query{size, live_from, live_until, alignment};
  live_.clear();
  for (const Chunk& chunk : chunks) {
    if (chunk.max_until >= live_from && chunk.min_from <= live_until) live_.push_back(&chunk);
  }
  // Pass over the live chunks until a pass moves nothing. Every move skips only positions that
  // overlap the item that caused it, so the cursor ends on the same lowest fit as the restart
  // scan, whatever the order in which the chunks are visited. A chunk that ends at or below the
  // cursor is passed for good.
  for (bool moved = true; moved;) {
    moved = false;
    std::size_t kept = 0;
    for (const Chunk* chunk : live_) {
      moved = chunk->clear(cursor, query) || moved;
      if (chunk->max_end > cursor) live_[kept++] = chunk;
    }
    live_.resize(kept);
  }
  return static_cast<std::uint32_t>(cursor);
}

void TileMemoryMap::insert(const Allocation& allocation) {
  if (allocation.tile >= tiles_.size()) tiles_.resize(std::size_t{allocation.tile} + 1);
  std::vector<Chunk>& chunks = tiles_[allocation.tile];
  // Placed allocations end within 32 bits: first_fit refuses any that would not.
  Placed placed{allocation.address, allocation.address + allocation.size, 0, allocation.live_from,
                allocation.live_until};
  if (chunks.empty() || chunks.back().items.size() == kChunkItems) {
    chunks.emplace_back(placed);
  } else {
    chunks.back().add(placed);
  }
}

const Allocation& allocate_region(std::vector<Allocation>& allocations, TileMemoryMap& tiles,
                                  const RegionRequest& request) {
  std::uint32_t address = tiles.first_fit(request.tile, request.size, request.live_from, request.live_until,
                                          request.alignment, request.base);
  if (std::uint64_t{address} + request.size > request.limit) throw data_limit_error(request.tile, request.label);
  allocations.push_back(Allocation{request.tensor, request.tile, address, request.size, request.live_from,
                                   request.live_until, request.kind});
  tiles.insert(allocations.back());
  return allocations.back();
}

std::vector<Allocation> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                    std::span<const Phase> phases, const CompilerOptions& options) {
  const std::size_t tensor_count = graph.tensors.size();
  if (layouts.size() != tensor_count) throw std::invalid_argument("plan_memory: one layout per tensor");

  // Phase-granular lifetimes: from the producing phase to the last phase that reads the data.
  std::vector<std::size_t> live_from(tensor_count, 0);
  std::vector<std::size_t> live_until(tensor_count, 0);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phases[p])) {
      for (const Transfer& transfer : exchange->transfers) {
        std::size_t& until = live_until.at(transfer.tensor);
        until = std::max(until, p);
      }
    } else {
      const Op& op = graph.ops.at(std::get<ComputePhase>(phases[p]).op);
      live_from.at(op.output) = p;
      for (TensorId input : op.inputs) {
        std::size_t& until = live_until.at(input);
        until = std::max(until, p);
      }
    }
  }
  for (TensorId output : graph.outputs) live_until.at(output) = phases.size();
  // Data that nothing reads is still written in its producing phase.
  for (std::size_t t = 0; t < tensor_count; ++t) live_until[t] = std::max(live_until[t], live_from[t]);

  std::vector<Allocation> allocations;
  std::size_t most = 0;  // every home, and a staging buffer for every transfer
  for (const Layout& layout : layouts) most += layout.tiles.size();
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) most += exchange->transfers.size();
  }
  allocations.reserve(most);
  TileMemoryMap tiles;

  for (std::size_t t = 0; t < tensor_count; ++t) {
    const Tensor& tensor = graph.tensors[t];
    const Layout& layout = layouts[t];
    if (layout.tiles.empty()) throw std::invalid_argument("plan_memory: layout without tiles");
    std::uint64_t size = align_up(local_bytes(tensor, layout), layout.alignment);
    if (size > kAddressSpace) throw data_limit_error(layout.tiles.front(), tensor.name);
    for (std::uint16_t tile : layout.tiles) {
      allocate_region(allocations, tiles,
                      RegionRequest{t, tile, static_cast<std::uint32_t>(size), live_from[t], live_until[t],
                                    layout.alignment, Home{}, options.data_base, options.data_limit,
                                    tensor.name});
    }
  }

  // The last exchange phase that staged each (tensor, destination). Never cleared: clearing a
  // hash set costs its largest bucket count, once per phase.
  std::unordered_map<std::uint64_t, std::size_t> staged;
  std::string label;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = std::get_if<ExchangePhase>(&phases[p]);
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) {
      std::uint64_t key = (static_cast<std::uint64_t>(transfer.tensor) << 16) | transfer.destination_tile;
      auto [last, first_time] = staged.try_emplace(key, p);
      if (!first_time) {
        if (last->second == p) continue;
        last->second = p;
      }
      label.clear();
      fmt::format_to(std::back_inserter(label), "tensor {} exchange staging", transfer.tensor);
      std::uint64_t size = align_up(transfer.bytes, kStagingAlignment);
      if (size > kAddressSpace) throw data_limit_error(transfer.destination_tile, label);
      allocate_region(allocations, tiles,
                      RegionRequest{transfer.tensor, transfer.destination_tile, static_cast<std::uint32_t>(size), p,
                                    p + 1, kStagingAlignment, ExchangeStaging{p}, options.exchange_base,
                                    options.exchange_limit, label});
    }
  }
  return allocations;
}

}  // namespace ipu::compiler
