#include "ipu-compiler/memory.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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
  const Block& block = blocks[order[position]];
  const Placed& first = block.items[0];
  Summary run{block.count, first.address, first.end, 0, first.live_from, first.live_from, first.live_until,
              first.live_until};
  for (std::uint32_t i = 1; i < block.count; ++i) {
    const Placed& p = block.items[i];
    run.max_gap = std::max(run.max_gap, p.address - std::min(p.address, run.max_end));
    run.max_end = std::max(run.max_end, p.end);
    run.min_from = std::min(run.min_from, p.live_from);
    run.max_from = std::max(run.max_from, p.live_from);
    run.min_until = std::min(run.min_until, p.live_until);
    run.max_until = std::max(run.max_until, p.live_until);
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
  Tile& tile = tiles_[allocation.tile];
  if (tile.order.empty()) std::swap(tile, spare_);  // both empty; the spare may have room
  tile.insert(placed);
}

void TileMemoryMap::clear(std::uint16_t tile) {
  if (tile >= tiles_.size()) return;
  Tile& emptied = tiles_[tile];
  emptied.blocks.clear();
  emptied.order.clear();
  emptied.firsts.clear();
  emptied.tree.clear();
  emptied.leaves = 0;
  if (emptied.blocks.capacity() > spare_.blocks.capacity()) std::swap(emptied, spare_);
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

namespace {

// Phase-granular lifetimes of every tensor: from the producing phase to the last phase that
// reads the data.
struct Lifetimes {
  std::vector<std::size_t> from;
  std::vector<std::size_t> until;
};

Lifetimes tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  const std::size_t tensor_count = graph.tensors.size();
  Lifetimes live{std::vector<std::size_t>(tensor_count, 0), std::vector<std::size_t>(tensor_count, 0)};
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phases[p])) {
      for (const Transfer& transfer : exchange->transfers) {
        std::size_t& until = live.until.at(transfer.tensor);
        until = std::max(until, p);
      }
    } else {
      const Op& op = graph.ops.at(std::get<ComputePhase>(phases[p]).op);
      live.from.at(op.output) = p;
      for (TensorId input : op.inputs) {
        std::size_t& until = live.until.at(input);
        until = std::max(until, p);
      }
    }
  }
  for (TensorId output : graph.outputs) live.until.at(output) = phases.size();
  // Data that nothing reads is still written in its producing phase.
  for (std::size_t t = 0; t < tensor_count; ++t) live.until[t] = std::max(live.until[t], live.from[t]);
  return live;
}

// The planning failure that comes first in the result list: the one planning in list order
// would have met.
class FirstFailure {
 public:
  std::size_t at() const { return at_; }
  void record(std::size_t at, CompileError error) {
    if (at >= at_) return;
    at_ = at;
    error_.emplace(std::move(error));
  }
  void throw_if_any() const {
    if (error_) throw *error_;
  }

 private:
  std::size_t at_ = std::numeric_limits<std::size_t>::max();
  std::optional<CompileError> error_;
};

std::string allocation_label(const Graph& graph, const Allocation& allocation) {
  if (std::holds_alternative<Home>(allocation.kind)) return graph.tensors[allocation.tensor].name;
  return fmt::format("tensor {} exchange staging", allocation.tensor);
}

// Every home, in tensor order then tile order, its address still to be placed. A share too
// large for 32 bits ends the list with a failure.
void list_homes(const Graph& graph, std::span<const Layout> layouts, const Lifetimes& live,
                std::vector<Allocation>& allocations, FirstFailure& failure) {
  for (std::size_t t = 0; t < graph.tensors.size(); ++t) {
    const Tensor& tensor = graph.tensors[t];
    const Layout& layout = layouts[t];
    if (layout.tiles.empty()) throw std::invalid_argument("plan_memory: layout without tiles");
    const std::uint64_t size = align_up(local_bytes(tensor, layout), layout.alignment);
    if (size > kAddressSpace) {
      failure.record(allocations.size(), data_limit_error(layout.tiles.front(), tensor.name));
      return;
    }
    for (std::uint16_t tile : layout.tiles) {
      allocations.push_back(
          Allocation{t, tile, 0, static_cast<std::uint32_t>(size), live.from[t], live.until[t], Home{}});
    }
  }
}

// One staging buffer per (tensor, destination) of each exchange phase, in phase order then
// transfer order, addresses still to be placed. A transfer too large for 32 bits ends the
// list with a failure.
void list_staging(std::span<const Phase> phases, std::vector<Allocation>& allocations, FirstFailure& failure) {
  // (tensor, destination) keys of one phase with their transfer's position: sorted, the first
  // of each key is the transfer that gets the buffer.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  std::vector<bool> stages;
  for (std::size_t p = 0; p < phases.size() && failure.at() > allocations.size(); ++p) {
    const auto* exchange = std::get_if<ExchangePhase>(&phases[p]);
    if (exchange == nullptr) continue;
    const std::vector<Transfer>& transfers = exchange->transfers;
    keys.clear();
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      keys.emplace_back((static_cast<std::uint64_t>(transfers[i].tensor) << 16) | transfers[i].destination_tile, i);
    }
    std::sort(keys.begin(), keys.end());
    stages.assign(transfers.size(), false);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k == 0 || keys[k].first != keys[k - 1].first) stages[keys[k].second] = true;
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (!stages[i]) continue;
      const Transfer& transfer = transfers[i];
      const std::uint64_t size = align_up(transfer.bytes, kStagingAlignment);
      if (size > kAddressSpace) {
        failure.record(allocations.size(), data_limit_error(transfer.destination_tile,
                                                            fmt::format("tensor {} exchange staging", transfer.tensor)));
        return;
      }
      allocations.push_back(Allocation{transfer.tensor, transfer.destination_tile, 0, static_cast<std::uint32_t>(size),
                                       p, p + 1, ExchangeStaging{p}});
    }
  }
}

// One allocation to place, copied out of the result list so that a tile's requests lie
// together.
struct Request {
  std::uint32_t position;  // in the result list
  std::uint32_t size;
  std::uint32_t live_from;
  std::uint32_t live_until;
  std::uint32_t alignment;
  std::uint32_t address;  // placed
  bool home;
};

// The requests grouped by tile, in list order within each tile: `starts[t]` to
// `starts[t + 1]` of `requests` belong to tile t.
struct ByTile {
  std::vector<std::size_t> starts;
  std::vector<Request> requests;
};

ByTile group_by_tile(const std::vector<Allocation>& allocations, std::span<const Layout> layouts) {
  ByTile groups;
  std::size_t tiles = 0;
  for (const Allocation& a : allocations) tiles = std::max<std::size_t>(tiles, std::size_t{a.tile} + 1);
  groups.starts.assign(tiles + 1, 0);
  for (const Allocation& a : allocations) ++groups.starts[std::size_t{a.tile} + 1];
  for (std::size_t t = 0; t < tiles; ++t) groups.starts[t + 1] += groups.starts[t];
  groups.requests.resize(allocations.size());
  std::vector<std::size_t> next(groups.starts.begin(), groups.starts.end() - 1);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    const bool home = std::holds_alternative<Home>(a.kind);
    // plan_memory bounds the list and the phases to 32 bits.
    groups.requests[next[a.tile]++] = Request{static_cast<std::uint32_t>(i),
                                              a.size,
                                              static_cast<std::uint32_t>(a.live_from),
                                              static_cast<std::uint32_t>(a.live_until),
                                              home ? layouts[a.tensor].alignment : kStagingAlignment,
                                              0,
                                              home};
  }
  return groups;
}

// Places one tile's requests in list order; its first failure is recorded and ends the tile.
void place_tile(std::uint16_t tile, std::span<Request> requests, const Graph& graph,
                const std::vector<Allocation>& allocations, const CompilerOptions& options, TileMemoryMap& tiles,
                FirstFailure& failure) {
  for (Request& r : requests) {
    if (r.position >= failure.at()) return;  // planning ends before it
    const std::uint32_t base = r.home ? options.data_base : options.exchange_base;
    const std::uint32_t limit = r.home ? options.data_limit : options.exchange_limit;
    try {
      r.address = tiles.first_fit(tile, r.size, r.live_from, r.live_until, r.alignment, base);
    } catch (const CompileError& error) {
      failure.record(r.position, error);
      return;
    }
    if (std::uint64_t{r.address} + r.size > limit) {
      failure.record(r.position, data_limit_error(tile, allocation_label(graph, allocations[r.position])));
      return;
    }
    tiles.insert(Allocation{0, tile, r.address, r.size, r.live_from, r.live_until, Home{}});
  }
}

}  // namespace

std::vector<Allocation> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                    std::span<const Phase> phases, const CompilerOptions& options) {
  if (layouts.size() != graph.tensors.size()) throw std::invalid_argument("plan_memory: one layout per tensor");
  if (phases.size() >= kAddressSpace) throw std::invalid_argument("plan_memory: phase count beyond 32 bits");
  const Lifetimes live = tensor_lifetimes(graph, phases);

  std::vector<Allocation> allocations;
  std::size_t most = 0;  // every home, and a staging buffer for every transfer
  for (const Layout& layout : layouts) most += layout.tiles.size();
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) most += exchange->transfers.size();
  }
  if (most > kAddressSpace) throw std::invalid_argument("plan_memory: allocation count beyond 32 bits");
  allocations.reserve(most);
  FirstFailure failure;
  list_homes(graph, layouts, live, allocations, failure);
  list_staging(phases, allocations, failure);

  // Allocations on different tiles never meet, so each tile is planned whole, in list order,
  // while its index stays in cache; the result is the same as planning the list in order.
  ByTile groups = group_by_tile(allocations, layouts);
  TileMemoryMap tiles;
  for (std::size_t t = 0; t + 1 < groups.starts.size(); ++t) {
    const auto tile = static_cast<std::uint16_t>(t);
    place_tile(tile, std::span(groups.requests).subspan(groups.starts[t], groups.starts[t + 1] - groups.starts[t]),
               graph, allocations, options, tiles, failure);
    tiles.clear(tile);
  }
  failure.throw_if_any();
  std::vector<std::size_t>& next = groups.starts;  // each tile's next request, in list order
  for (Allocation& a : allocations) a.address = groups.requests[next[a.tile]++].address;
  return allocations;
}

}  // namespace ipu::compiler
