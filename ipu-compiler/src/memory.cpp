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

void check_address_space(std::uint64_t cursor, std::uint64_t size) {
  if (cursor + size > kAddressSpace) throw CompileError::memory("address overflow");
}

std::uint32_t phase_u32(std::size_t phase) {
  if (phase > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("phase index beyond 32 bits");
  return static_cast<std::uint32_t>(phase);
}

}  // namespace

struct TileMemoryMap::Sweep {
  std::uint64_t cursor;
  std::uint64_t size;
  std::uint32_t live_from;
  std::uint32_t live_until;
  std::uint32_t alignment;

  bool live(const Placed& p) const { return lifetimes_overlap(p.live_from, p.live_until, live_from, live_until); }
  void jump(std::uint32_t end) {
    cursor = align_up(end, alignment);
    check_address_space(cursor, size);
  }
};

void TileMemoryMap::Summary::append(const Summary& next) {
  if (next.count == 0) return;
  if (count == 0) {
    *this = next;
    return;
  }
  count += next.count;
  max_gap = std::max({max_gap, next.max_gap, next.min_address - std::min(next.min_address, max_end)});
  max_end = std::max(max_end, next.max_end);
  min_from = std::min(min_from, next.min_from);
  max_from = std::max(max_from, next.max_from);
  min_until = std::min(min_until, next.min_until);
  max_until = std::max(max_until, next.max_until);
}

namespace {

bool key_less(std::uint32_t address, std::uint32_t live_from, std::uint32_t other_address, std::uint32_t other_from) {
  return address != other_address ? address < other_address : live_from < other_from;
}

}  // namespace

// Returns true once the fit is found: an allocation at or past cursor + size ends the sweep,
// as every one after it in address order begins there too.
bool TileMemoryMap::Tile::sweep(std::size_t node, Sweep& s) const {
  const Summary& run = tree[node];
  if (run.count == 0 || run.max_end <= s.cursor) return false;
  if (run.min_address >= s.cursor + s.size) return true;
  if (run.max_until < s.live_from || run.min_from > s.live_until) return false;
  // All live and no gap as wide as the request: the sweep through them ends at the furthest end.
  if (run.min_until >= s.live_from && run.max_from <= s.live_until && run.max_gap < s.size) {
    s.jump(run.max_end);
    return false;
  }
  if (node < leaves) return sweep(2 * node, s) || sweep(2 * node + 1, s);
  const Block& block = blocks[order[node - leaves]];
  for (std::uint32_t i = 0; i < block.count; ++i) {
    const Placed& p = block.items[i];
    if (p.address >= s.cursor + s.size) return true;
    if (p.end > s.cursor && s.live(p)) s.jump(p.end);
  }
  return false;
}

TileMemoryMap::Summary TileMemoryMap::Tile::summarise(std::size_t position) const {
  Summary run;
  const Block& block = blocks[order[position]];
  for (std::uint32_t i = 0; i < block.count; ++i) {
    const Placed& p = block.items[i];
    run.append(Summary{1, p.address, p.end, 0, p.live_from, p.live_from, p.live_until, p.live_until});
  }
  return run;
}

void TileMemoryMap::Tile::refresh(std::size_t first, std::size_t last) {
  for (std::size_t lo = (leaves + first) / 2, hi = (leaves + last) / 2; lo >= 1; lo /= 2, hi /= 2) {
    for (std::size_t node = lo; node <= hi; ++node) {
      tree[node] = tree[2 * node];
      tree[node].append(tree[2 * node + 1]);
    }
  }
}

void TileMemoryMap::Tile::open_block(std::size_t position, std::uint32_t block) {
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), block);
  firsts.insert(firsts.begin() + static_cast<std::ptrdiff_t>(position), Key{});
  if (order.size() > leaves) {
    // Twice the leaves: the old ones move to the new bottom row and every parent is recomputed.
    const std::size_t old_leaves = leaves;
    leaves = std::max<std::size_t>(1, 2 * leaves);
    std::vector<Summary> grown(2 * leaves);
    std::copy(tree.begin() + static_cast<std::ptrdiff_t>(old_leaves), tree.end(),
              grown.begin() + static_cast<std::ptrdiff_t>(leaves));
    tree = std::move(grown);
    for (std::size_t node = leaves - 1; node >= 1; --node) {
      tree[node] = tree[2 * node];
      tree[node].append(tree[2 * node + 1]);
    }
  }
  // The leaves after the new block move one place right; only their parents change.
  const auto at = tree.begin() + static_cast<std::ptrdiff_t>(leaves + position);
  std::move_backward(at, tree.begin() + static_cast<std::ptrdiff_t>(leaves + order.size() - 1),
                     tree.begin() + static_cast<std::ptrdiff_t>(leaves + order.size()));
  const std::size_t split = position == 0 ? 0 : position - 1;  // the block it came from
  for (std::size_t changed = split; changed <= position; ++changed) {
    const Placed& first = blocks[order[changed]].items[0];
    firsts[changed] = Key{first.address, first.live_from};
    tree[leaves + changed] = summarise(changed);
  }
  refresh(split, order.size() - 1);
}

void TileMemoryMap::Tile::insert(const Placed& placed) {
  if (order.empty()) {
    blocks.emplace_back();
    blocks.back().items[0] = placed;
    blocks.back().count = 1;
    open_block(0, 0);
    return;
  }
  // The last block whose first allocation sorts at or below the new one (else the first).
  auto after = std::upper_bound(firsts.begin() + 1, firsts.end(), placed, [](const Placed& p, const Key& first) {
    return key_less(p.address, p.live_from, first.address, first.live_from);
  });
  const std::size_t position = static_cast<std::size_t>(after - firsts.begin()) - 1;
  Block* block = &blocks[order[position]];
  auto place = [&](Block& into) {
    Placed* end = into.items.data() + into.count;
    Placed* at = std::upper_bound(into.items.data(), end, placed, [](const Placed& p, const Placed& q) {
      return key_less(p.address, p.live_from, q.address, q.live_from);
    });
    std::move_backward(at, end, end + 1);
    *at = placed;
    ++into.count;
  };
  if (block->count < kBlockItems) {
    place(*block);
    firsts[position] = Key{block->items[0].address, block->items[0].live_from};
    tree[leaves + position] = summarise(position);
    refresh(position, position);
    return;
  }
  // A full block: one past the last allocation of the tile opens a block of its own (stacks
  // grow there), anywhere else the block splits in halves.
  const Placed& last = block->items[kBlockItems - 1];
  const bool appends = position + 1 == order.size() && !key_less(placed.address, placed.live_from, last.address, last.live_from);
  const auto opened = static_cast<std::uint32_t>(blocks.size());
  blocks.emplace_back();
  block = &blocks[order[position]];
  Block& next = blocks.back();
  if (appends) {
    next.items[0] = placed;
    next.count = 1;
  } else {
    constexpr std::size_t kHalf = kBlockItems / 2;
    std::copy(block->items.begin() + kHalf, block->items.end(), next.items.begin());
    block->count = kHalf;
    next.count = kBlockItems - kHalf;
    const Placed& middle = next.items[0];
    place(key_less(placed.address, placed.live_from, middle.address, middle.live_from) ? *block : next);
  }
  open_block(position + 1, opened);
}

std::uint32_t TileMemoryMap::first_fit(std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                                       std::size_t live_until, std::uint32_t alignment,
                                       std::uint32_t base) const {
  check_address_space(base, size);
  // Placed phases fit 32 bits: a query starting past them meets nothing, and one ending past
  // them reaches all of them.
  constexpr std::size_t kLastPhase = std::numeric_limits<std::uint32_t>::max();
  if (tile >= tiles_.size() || tiles_[tile].order.empty() || live_from > kLastPhase) return base;
  Sweep sweep{base, size, static_cast<std::uint32_t>(live_from),
              static_cast<std::uint32_t>(std::min(live_until, kLastPhase)), alignment};
  tiles_[tile].sweep(1, sweep);
  return static_cast<std::uint32_t>(sweep.cursor);
}

void TileMemoryMap::insert(const Allocation& allocation) {
  const Placed placed{allocation.address, allocation.address + allocation.size, phase_u32(allocation.live_from),
                      phase_u32(allocation.live_until)};
  if (allocation.tile >= tiles_.size()) tiles_.resize(std::size_t{allocation.tile} + 1);
  tiles_[allocation.tile].insert(placed);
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
