#include "ipu-compiler/memory.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/error.hpp"
#include "ipu-platform/memory_advice.hpp"

namespace ipu::compiler {

namespace {

// A list this large is a fresh mapping of its own (the C library maps it apart from the heap)
// and is written whole right away: huge pages take one fault where small pages take 512.
constexpr std::size_t kHugePageListBytes = std::size_t{32} << 20;

constexpr std::uint64_t kAddressSpace = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kStagingAlignment = 16;

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
  std::uint64_t a = std::max<std::uint32_t>(alignment, 1);
  return (value + a - 1) / a * a;
}

CompileError data_limit_error(std::uint16_t tile, std::string_view label) {
  return CompileError::memory(fmt::format("tile {} exceeds data limit allocating {}", tile, label));
}

std::string staging_label(TensorId tensor) { return fmt::format("tensor {} exchange staging", tensor); }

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
  Verdict judge(const Summary& run) const;
  void jump(std::uint32_t end) {
    cursor = align_up(end, alignment);
    check_address_space(cursor, size);
  }
};

TileMemoryMap::Summary TileMemoryMap::Summary::of(const Placed& placed, std::uint32_t gap) {
  return Summary{1, placed.address, placed.end, gap, placed.live_from, placed.live_from, placed.live_until,
                 placed.live_until};
}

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

void TileMemoryMap::Summary::absorb(const Summary& one) {
  // As if it came last, but for where the run begins: appending finds a gap before it only
  // when it does sort last, and one.max_gap bounds the gap it opens anywhere else.
  const std::uint32_t lowest = std::min(min_address, one.min_address);
  append(one);
  min_address = lowest;
}

namespace {

bool key_less(std::uint32_t address, std::uint32_t live_from, std::uint32_t other_address, std::uint32_t other_from) {
  return address != other_address ? address < other_address : live_from < other_from;
}

}  // namespace

// What a run's summary alone tells the sweep.
enum class TileMemoryMap::Verdict { Skip, Fit, Jump, Open };

TileMemoryMap::Verdict TileMemoryMap::Sweep::judge(const Summary& run) const {
  if (run.count == 0 || run.max_end <= cursor) return Verdict::Skip;
  // Every allocation after it in address order begins there too.
  if (run.min_address >= cursor + size) return Verdict::Fit;
  if (run.max_until < live_from || run.min_from > live_until) return Verdict::Skip;
  // All live and no gap as wide as the request: the sweep through them ends at the furthest end.
  if (run.min_until >= live_from && run.max_from <= live_until && run.max_gap < size) return Verdict::Jump;
  return Verdict::Open;
}

// Returns true once the fit is found. The children of a node are judged here, so that only
// those that must be opened cost a call.
bool TileMemoryMap::Tile::sweep(std::size_t node, Sweep& s) const {
  if (node < first_leaf) {
    for (std::size_t child = kFanout * node + 1; child <= kFanout * node + kFanout; ++child) {
      switch (s.judge(tree[child])) {
        case Verdict::Skip: break;
        case Verdict::Fit: return true;
        case Verdict::Jump: s.jump(tree[child].max_end); break;
        case Verdict::Open:
          if (sweep(child, s)) return true;
          break;
      }
    }
    return false;
  }
  const Block& block = blocks[order[node - first_leaf]];
  for (std::uint32_t i = 0; i < block.count; ++i) {
    const Placed& p = block.items[i];
    if (p.address >= s.cursor + s.size) return true;
    if (p.end > s.cursor && s.live(p)) s.jump(p.end);
  }
  return false;
}

TileMemoryMap::Summary TileMemoryMap::Tile::summarise(std::size_t position) const {
  const Block& block = blocks[order[position]];
  Summary run;
  for (std::uint32_t i = 0; i < block.count; ++i) run.append(Summary::of(block.items[i], 0));
  return run;
}

void TileMemoryMap::Tile::recompute(std::size_t node) {
  Summary run;
  for (std::size_t child = kFanout * node + 1; child <= kFanout * node + kFanout; ++child) run.append(tree[child]);
  tree[node] = run;
}

void TileMemoryMap::Tile::refresh(std::size_t first, std::size_t last) {
  for (std::size_t lo = first_leaf + first, hi = first_leaf + last; lo > 0;) {
    lo = (lo - 1) / kFanout;
    hi = (hi - 1) / kFanout;
    for (std::size_t node = lo; node <= hi; ++node) recompute(node);
  }
}

void TileMemoryMap::Tile::open_block(std::size_t position, std::uint32_t block) {
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), block);
  firsts.insert(firsts.begin() + static_cast<std::ptrdiff_t>(position), Key{});
  if (order.size() > leaves) {
    // A level more: the old leaves move to the new bottom row and every parent is recomputed.
    const std::size_t old_first_leaf = first_leaf;
    leaves = std::max<std::size_t>(1, kFanout * leaves);
    first_leaf = (leaves - 1) / (kFanout - 1);
    std::vector<Summary> grown(first_leaf + leaves);
    std::copy(tree.begin() + static_cast<std::ptrdiff_t>(old_first_leaf), tree.end(),
              grown.begin() + static_cast<std::ptrdiff_t>(first_leaf));
    tree = std::move(grown);
    for (std::size_t node = first_leaf; node-- > 0;) recompute(node);
  }
  // The leaves after the new block move one place right; only their parents change.
  const auto at = tree.begin() + static_cast<std::ptrdiff_t>(first_leaf + position);
  std::move_backward(at, tree.begin() + static_cast<std::ptrdiff_t>(first_leaf + order.size() - 1),
                     tree.begin() + static_cast<std::ptrdiff_t>(first_leaf + order.size()));
  const std::size_t split = position == 0 ? 0 : position - 1;  // the block it came from
  for (std::size_t changed = split; changed <= position; ++changed) {
    const Placed& first = blocks[order[changed]].items[0];
    firsts[changed] = Key{first.address, first.live_from};
    tree[first_leaf + changed] = summarise(changed);
  }
  refresh(split, order.size() - 1);
}

std::size_t TileMemoryMap::Block::place(const Placed& placed) {
  Placed* end = items.data() + count;
  Placed* at = std::upper_bound(items.data(), end, placed, [](const Placed& p, const Placed& q) {
    return key_less(p.address, p.live_from, q.address, q.live_from);
  });
  std::move_backward(at, end, end + 1);
  *at = placed;
  ++count;
  return static_cast<std::size_t>(at - items.data());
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
  if (blocks[order[position]].count < kBlockItems)
    add_to_block(position, placed);
  else
    split_block(position, placed);
}

void TileMemoryMap::Tile::add_to_block(std::size_t position, const Placed& placed) {
  Block& block = blocks[order[position]];
  const std::size_t at = block.place(placed);
  const Placed* items = block.items.data();
  firsts[position] = Key{items[0].address, items[0].live_from};
  // The only gap that can widen is the one the new allocation opens before itself (or before
  // the old first); the previous allocation's end stands in for the furthest end before it.
  const Placed& before = at == 0 ? placed : items[at - 1];
  const Placed& after = at == 0 ? items[1] : placed;
  // The furthest end before it in any run that holds the block is at least as far, so the
  // same bound serves every summary above the block.
  const Summary added = Summary::of(placed, after.address - std::min(after.address, before.end));
  for (std::size_t node = first_leaf + position;; node = (node - 1) / kFanout) {
    tree[node].absorb(added);
    if (node == 0) break;
  }
}

// A full block: one past the last allocation of the tile opens a block of its own (stacks grow
// there), anywhere else the block splits in halves.
void TileMemoryMap::Tile::split_block(std::size_t position, const Placed& placed) {
  const Placed& last = blocks[order[position]].items[kBlockItems - 1];
  const bool appends = position + 1 == order.size() && !key_less(placed.address, placed.live_from, last.address, last.live_from);
  const auto opened = static_cast<std::uint32_t>(blocks.size());
  blocks.emplace_back();
  Block& block = blocks[order[position]];
  Block& next = blocks.back();
  if (appends) {
    next.items[0] = placed;
    next.count = 1;
  } else {
    constexpr std::size_t kHalf = kBlockItems / 2;
    std::copy(block.items.begin() + kHalf, block.items.end(), next.items.begin());
    block.count = kHalf;
    next.count = kBlockItems - kHalf;
    const Placed& middle = next.items[0];
    (key_less(placed.address, placed.live_from, middle.address, middle.live_from) ? block : next).place(placed);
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
  const Tile& map = tiles_[tile];
  switch (sweep.judge(map.tree[0])) {
    case Verdict::Jump: sweep.jump(map.tree[0].max_end); break;
    case Verdict::Open: map.sweep(0, sweep); break;
    default: break;
  }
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
  emptied.first_leaf = 0;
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

// For each transfer of each exchange phase, in order, whether it gets a staging buffer: the
// first transfer of each (tensor, destination) in its phase does.
std::vector<bool> staged_transfers(std::span<const Phase> phases) {
  std::vector<bool> staged;
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      const std::vector<bool> first = first_to_each_target(exchange->transfers);
      staged.insert(staged.end(), first.begin(), first.end());
    }
  }
  return staged;
}

// The allocations plan_memory makes, in result order and not yet placed: every home (tensor
// order, then tile order), then a staging buffer per (tensor, destination) of each exchange
// phase (phase order, then transfer order). The list ends before the first share too large for
// 32 bits, whose failure it keeps. Walked again whenever needed rather than stored, so
// that placing reads only compact requests.
class AllocationList {
 public:
  AllocationList(const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases)
      : graph_(graph), layouts_(layouts), phases_(phases), live_(tensor_lifetimes(graph, phases)),
        staged_(staged_transfers(phases)) {
    walk([&](const Allocation&, std::uint32_t) { ++length_; },
         [&](CompileError error) { oversize_.emplace(std::move(error)); });
  }

  std::size_t length() const { return length_; }
  // The failure of the share after the last one listed, if any.
  const std::optional<CompileError>& oversize() const { return oversize_; }

  // Calls visit(allocation, alignment) for each allocation of the list, its address 0.
  template <class Visit>
  void for_each(Visit&& visit) const {
    walk(visit, [](const CompileError&) {});
  }

 private:
  template <class Visit, class Oversize>
  void walk(Visit&& visit, Oversize&& oversize) const {
    for (std::size_t t = 0; t < graph_.tensors.size(); ++t) {
      const Tensor& tensor = graph_.tensors[t];
      const Layout& layout = layouts_[t];
      if (layout.tiles.empty()) throw std::invalid_argument("plan_memory: layout without tiles");
      const std::uint64_t size = align_up(local_bytes(tensor, layout), layout.alignment);
      if (size > kAddressSpace) return oversize(data_limit_error(layout.tiles.front(), tensor.name));
      for (std::uint16_t tile : layout.tiles) {
        visit(Allocation{t, tile, 0, static_cast<std::uint32_t>(size), live_.from[t], live_.until[t], Home{}},
              layout.alignment);
      }
    }
    std::size_t transfer_number = 0;
    for (std::size_t p = 0; p < phases_.size(); ++p) {
      const auto* exchange = std::get_if<ExchangePhase>(&phases_[p]);
      if (exchange == nullptr) continue;
      for (const Transfer& transfer : exchange->transfers) {
        if (!staged_[transfer_number++]) continue;
        const std::uint64_t size = align_up(transfer.bytes, kStagingAlignment);
        if (size > kAddressSpace) {
          return oversize(data_limit_error(transfer.destination_tile, staging_label(transfer.tensor)));
        }
        visit(Allocation{transfer.tensor, transfer.destination_tile, 0, static_cast<std::uint32_t>(size), p, p + 1,
                         ExchangeStaging{p}},
              kStagingAlignment);
      }
    }
  }

  const Graph& graph_;
  std::span<const Layout> layouts_;
  std::span<const Phase> phases_;
  Lifetimes live_;
  std::vector<bool> staged_;
  std::size_t length_ = 0;
  std::optional<CompileError> oversize_;
};

std::string allocation_label(const Graph& graph, const Allocation& allocation) {
  if (std::holds_alternative<Home>(allocation.kind)) return graph.tensors[allocation.tensor].name;
  return staging_label(allocation.tensor);
}

// One allocation to place, as the tile-by-tile planning reads it.
struct Request {
  std::uint32_t size;
  std::uint32_t live_from;
  std::uint32_t live_until;
  std::uint32_t alignment;
  std::uint32_t position;  // in the list
};

// The list's requests grouped by tile, in list order within each tile (homes before staging
// buffers): `starts[t]` to `starts[t + 1]` belong to tile t, its first `homes[t]` homes.
struct ByTile {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> homes;
  // Every request is written before it is read: the storage is not cleared first.
  std::unique_ptr<Request[]> requests;
};

ByTile group_by_tile(const AllocationList& list) {
  ByTile groups;
  list.for_each([&](const Allocation& a, std::uint32_t) {
    if (std::size_t{a.tile} + 2 > groups.starts.size()) {
      groups.starts.resize(std::size_t{a.tile} + 2, 0);
      groups.homes.resize(std::size_t{a.tile} + 1, 0);
    }
    ++groups.starts[std::size_t{a.tile} + 1];
    if (std::holds_alternative<Home>(a.kind)) ++groups.homes[a.tile];
  });
  for (std::size_t t = 1; t < groups.starts.size(); ++t) groups.starts[t] += groups.starts[t - 1];
  groups.requests = std::make_unique_for_overwrite<Request[]>(list.length());
  std::vector<std::size_t> next(groups.starts);
  // plan_memory bounds the phases and the list's length to 32 bits.
  std::uint32_t position = 0;
  list.for_each([&](const Allocation& a, std::uint32_t alignment) {
    groups.requests[next[a.tile]++] = Request{a.size, static_cast<std::uint32_t>(a.live_from),
                                              static_cast<std::uint32_t>(a.live_until), alignment, position++};
  });
  return groups;
}

// How far a tile's planning got: all its requests placed, or `placed` of them and the next
// one failed, with "address overflow" when `overflow` holds it, else past its region's limit.
struct TileOutcome {
  std::size_t placed = 0;
  bool failed = false;
  std::optional<CompileError> overflow;
};

// Writes each placed address at its list position in `addresses`: kept in list order, they
// are read back in one pass rather than gathered from every tile's requests.
TileOutcome place_tile(std::uint16_t tile, std::span<const Request> requests, std::size_t homes,
                       const CompilerOptions& options, TileMemoryMap& tiles, std::span<std::uint32_t> addresses) {
  TileOutcome outcome;
  for (; outcome.placed < requests.size(); ++outcome.placed) {
    const Request& r = requests[outcome.placed];
    const bool home = outcome.placed < homes;
    std::uint32_t address = 0;
    try {
      address = tiles.first_fit(tile, r.size, r.live_from, r.live_until, r.alignment,
                                 home ? options.data_base : options.exchange_base);
    } catch (const CompileError& overflow) {
      outcome.overflow.emplace(overflow);
    }
    if (outcome.overflow || std::uint64_t{address} + r.size > (home ? options.data_limit : options.exchange_limit)) {
      outcome.failed = true;
      break;
    }
    addresses[r.position] = address;
    tiles.insert(Allocation{0, tile, address, r.size, r.live_from, r.live_until, Home{}});
  }
  return outcome;
}

// The failure that planning the list in order meets first: the earliest in the list of the
// tiles' failures, else the list's oversize share.
CompileError first_failure(const Graph& graph, const AllocationList& list, const std::vector<TileOutcome>& outcomes) {
  std::vector<std::size_t> seen(outcomes.size(), 0);
  std::optional<CompileError> first;
  list.for_each([&](const Allocation& a, std::uint32_t) {
    const TileOutcome& outcome = outcomes[a.tile];
    if (first || !outcome.failed || seen[a.tile]++ != outcome.placed) return;
    first.emplace(outcome.overflow ? *outcome.overflow : data_limit_error(a.tile, allocation_label(graph, a)));
  });
  return first ? *first : *list.oversize();
}

}  // namespace

std::vector<Allocation> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                    std::span<const Phase> phases, const CompilerOptions& options) {
  if (layouts.size() != graph.tensors.size()) throw std::invalid_argument("plan_memory: one layout per tensor");
  if (phases.size() >= kAddressSpace) throw std::invalid_argument("plan_memory: phase count beyond 32 bits");
  const AllocationList list(graph, layouts, phases);
  if (list.length() > kAddressSpace) throw std::invalid_argument("plan_memory: allocation count beyond 32 bits");

  // Allocations on different tiles never meet, so each tile is planned whole, in list order,
  // while its index stays in cache; the result is the same as planning the list in order.
  const ByTile groups = group_by_tile(list);
  // Written for every allocation before the result reads it.
  const auto addresses = std::make_unique_for_overwrite<std::uint32_t[]>(list.length());
  std::vector<TileOutcome> outcomes(groups.homes.size());
  bool failed = list.oversize().has_value();
  TileMemoryMap tiles;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    const auto tile = static_cast<std::uint16_t>(t);
    outcomes[t] = place_tile(
        tile, std::span(groups.requests.get() + groups.starts[t], groups.starts[t + 1] - groups.starts[t]),
        groups.homes[t], options, tiles, std::span(addresses.get(), list.length()));
    failed = failed || outcomes[t].failed;
    tiles.clear(tile);
  }
  if (failed) throw first_failure(graph, list, outcomes);

  std::vector<Allocation> allocations;
  allocations.reserve(list.length());
  ipu::platform::advise_huge_pages(allocations.data(), list.length() * sizeof(Allocation), kHugePageListBytes);
  list.for_each([&](Allocation a, std::uint32_t) {
    a.address = addresses[allocations.size()];
    allocations.push_back(a);
  });
  return allocations;
}

}  // namespace ipu::compiler
