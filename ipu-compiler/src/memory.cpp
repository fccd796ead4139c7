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

// Allocations per block of a tile's address-ordered list before it splits in two.
constexpr std::size_t kBlockItems = 64;

}  // namespace

void TileMemoryMap::Block::summarise() {
  const Placed& first = items.front();
  max_end = first.end;
  min_from = max_from = first.live_from;
  min_until = max_until = first.live_until;
  gapless = true;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Placed& p = items[i];
    gapless = gapless && p.address <= max_end;
    max_end = std::max(max_end, p.end);
    min_from = std::min(min_from, p.live_from);
    max_from = std::max(max_from, p.live_from);
    min_until = std::min(min_until, p.live_until);
    max_until = std::max(max_until, p.live_until);
  }
}

std::uint32_t TileMemoryMap::first_fit(std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                                       std::size_t live_until, std::uint32_t alignment,
                                       std::uint32_t base) const {
  std::uint64_t cursor = base;
  auto check = [&] {
    if (cursor + size > kAddressSpace) throw CompileError::memory("address overflow");
  };
  check();
  if (tile >= tiles_.size()) return base;
  // Walking in address order, every allocation passed so far ends at or below the cursor, so
  // the first one that starts at or after cursor + size leaves a gap that fits. Each jump
  // skips only positions that overlap the allocation that caused it, which gives the same
  // lowest fit as restarting a scan after every jump.
  for (const Block& block : tiles_[tile]) {
    if (block.items.front().address >= cursor + size) break;
    if (block.max_until < live_from || block.min_from > live_until) continue;  // none live with it
    if (size > 0) {
      if (block.max_end <= cursor) continue;  // all below the cursor
      // All live with it and without a gap: the walk would jump to the block's furthest end.
      if (block.gapless && block.min_until >= live_from && block.max_from <= live_until) {
        cursor = std::max(cursor, align_up(block.max_end, alignment));
        check();
        continue;
      }
    }
    for (const Placed& placed : block.items) {
      if (placed.address >= cursor + size) return static_cast<std::uint32_t>(cursor);
      if (placed.end <= cursor || !lifetimes_overlap(placed.live_from, placed.live_until, live_from, live_until)) {
        continue;
      }
      cursor = align_up(placed.end, alignment);
      check();
    }
  }
  return static_cast<std::uint32_t>(cursor);
}

void TileMemoryMap::insert(const Allocation& allocation) {
  if (allocation.tile >= tiles_.size()) tiles_.resize(std::size_t{allocation.tile} + 1);
  std::vector<Block>& blocks = tiles_[allocation.tile];
  Placed placed{allocation.address, std::uint64_t{allocation.address} + allocation.size, allocation.live_from,
                allocation.live_until};
  if (blocks.empty()) {
    blocks.emplace_back().items.push_back(placed);
    blocks.back().summarise();
    return;
  }
  // The last block whose first item starts at or below the address, else the first block.
  auto block = std::upper_bound(blocks.begin(), blocks.end(), placed.address,
                                [](std::uint64_t address, const Block& b) { return address < b.items.front().address; });
  if (block != blocks.begin()) --block;
  auto at = std::upper_bound(block->items.begin(), block->items.end(), placed.address,
                             [](std::uint64_t address, const Placed& p) { return address < p.address; });
  block->items.insert(at, placed);
  if (block->items.size() > kBlockItems) {
    Block upper;
    upper.items.assign(block->items.begin() + kBlockItems / 2, block->items.end());
    block->items.resize(kBlockItems / 2);
    block->summarise();
    upper.summarise();
    blocks.insert(block + 1, std::move(upper));
  } else {
    block->summarise();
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
