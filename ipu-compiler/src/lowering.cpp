#include "ipu-compiler/lowering.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "index_table.hpp"
#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/error.hpp"
#include "ipu-exchange/error.hpp"
#include "ipu-exchange/patch.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::compiler {

namespace ex = ipu::exchange;

namespace {

constexpr std::string_view kTarget = "ipu_compiler";

struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const noexcept {
    const std::uint64_t mixed =
        ((static_cast<std::uint64_t>(k.tensor) << 16 | k.source) ^ (static_cast<std::uint64_t>(k.bytes) << 40)) *
        0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(mixed ^ mixed >> 29);
  }
};

std::string list_form(std::span<const std::uint16_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }
std::string list_form(std::span<const std::uint32_t> values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

std::string rows_form(std::span<const ex::ExchangeRow> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ", ";
    out += list_form(rows[i]);
  }
  out += ']';
  return out;
}

std::string programs_form(const TilePrograms& programs) {
  std::string out = "{";
  bool first = true;
  for (const auto [tile, words] : programs) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}: {}", tile, list_form(words));
  }
  out += '}';
  return out;
}

// The allocations of each (tensor, tile), in allocation order, found by one hash probe.
class PlacementIndex {
 public:
  explicit PlacementIndex(std::span<const Allocation> allocations)
      : allocations_(allocations), heads_(allocations.size()), next_(allocations.size(), kEnd) {
    std::vector<std::uint32_t> tails(allocations.size(), kEnd);
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      const auto index = static_cast<std::uint32_t>(i);
      const Allocation& a = allocations[i];
      auto [head, inserted] = heads_.try_emplace(PlacementHash{}(Placement{a.tensor, a.tile}), index,
                                                 [&](std::uint32_t j) { return holds(allocations[j], a.tensor, a.tile); });
      if (!inserted) next_[tails[head]] = index;
      tails[head] = index;
    }
  }

  // The first allocation of (tensor, tile) in allocation order that satisfies `match`.
  template <class Match>
  const Allocation* first(TensorId tensor, std::uint16_t tile, Match&& match) const {
    const std::uint32_t head = heads_.find(PlacementHash{}(Placement{tensor, tile}),
                                           [&](std::uint32_t j) { return holds(allocations_[j], tensor, tile); });
    for (std::uint32_t i = head; i != kEnd; i = next_[i]) {
      if (match(allocations_[i])) return &allocations_[i];
    }
    return nullptr;
  }

 private:
  static constexpr std::uint32_t kEnd = IndexTable::kEmpty;
  static bool holds(const Allocation& a, TensorId tensor, std::uint16_t tile) {
    return a.tensor == tensor && a.tile == tile;
  }
  std::span<const Allocation> allocations_;
  IndexTable heads_;
  std::vector<std::uint32_t> next_;
};

bool is_home(const Allocation& a) { return std::holds_alternative<Home>(a.kind); }

const ExchangeStaging* staging(const Allocation& a) { return std::get_if<ExchangeStaging>(&a.kind); }

// A staging buffer of an earlier exchange phase that still holds its data in this phase.
bool live_earlier_staging(const Allocation& a, std::size_t phase_index) {
  const ExchangeStaging* s = staging(a);
  return s != nullptr && s->phase < phase_index && a.live_from <= phase_index && phase_index < a.live_until;
}

bool same_phase_staging(const Allocation& a, std::size_t phase_index) {
  const ExchangeStaging* s = staging(a);
  return s != nullptr && s->phase == phase_index;
}

// Everything one phase's lowering reads, and where the data stood before the phase.
class PhaseContext {
 public:
  PhaseContext(const PlacementIndex& index, const ex::Topology& topology, std::size_t phase_index)
      : index_(index), topology_(topology), phase_index_(phase_index) {}

  bool available_before_phase(TensorId tensor, std::uint16_t tile) const {
    return index_.first(tensor, tile,
                        [&](const Allocation& a) { return is_home(a) || live_earlier_staging(a, phase_index_); }) !=
           nullptr;
  }

  const Allocation* source_allocation(TensorId tensor, std::uint16_t source) const {
    auto same = [&](const Allocation& a) { return same_phase_staging(a, phase_index_); };
    auto earlier = [&](const Allocation& a) { return live_earlier_staging(a, phase_index_); };
    auto home = [](const Allocation& a) { return is_home(a); };
    const Allocation* found = nullptr;
    if (available_before_phase(tensor, source)) {
      found = index_.first(tensor, source, earlier);
      if (found == nullptr) found = index_.first(tensor, source, home);
      if (found == nullptr) found = index_.first(tensor, source, same);
    } else {
      found = index_.first(tensor, source, same);
      if (found == nullptr) found = index_.first(tensor, source, earlier);
      if (found == nullptr) found = index_.first(tensor, source, home);
    }
    return found;
  }

  const Allocation* destination_staging(TensorId tensor, std::uint16_t destination) const {
    return index_.first(tensor, destination, [&](const Allocation& a) { return same_phase_staging(a, phase_index_); });
  }

  const ex::Topology& topology() const { return topology_; }
  std::size_t phase_index() const { return phase_index_; }

 private:
  const PlacementIndex& index_;
  const ex::Topology& topology_;
  std::size_t phase_index_;
};

// The colour classes of a phase and what each still waits for: per class, the number of
// distinct (tensor, source) pairs not yet on their sending tile; per such pair, the classes that
// wait for it.
struct SlotDependencies {
  struct Waiters {
    Placement need;
    std::vector<std::size_t> classes;
  };
  std::vector<std::vector<std::size_t>> classes;
  std::vector<std::size_t> missing;
  IndexTable wait_list;  // pair -> index into `waiters`
  std::vector<Waiters> waiters;
  std::set<std::size_t> ready;  // classes that wait for nothing

  explicit SlotDependencies(std::size_t group_count) : wait_list(group_count) {}

  auto waiting_for(const Placement& need) const {
    return [this, need](std::uint32_t j) { return waiters[j].need == need; };
  }
};

// First step of the slot order: the classes in colour order, with the pairs each waits for.
SlotDependencies slot_dependencies(const PhaseContext& context, std::span<const PendingGroup> groups,
                                   std::span<const std::size_t> colors) {
  std::size_t color_count = 0;
  for (std::size_t color : colors) color_count = std::max(color_count, color + 1);
  SlotDependencies deps(groups.size());
  deps.classes.resize(color_count);
  deps.missing.assign(color_count, 0);
  for (std::size_t g = 0; g < groups.size(); ++g) deps.classes[colors[g]].push_back(g);
  for (std::size_t c = 0; c < color_count; ++c) {
    for (std::size_t g : deps.classes[c]) {
      const Placement need{groups[g].tensor, groups[g].source};
      if (context.available_before_phase(need.tensor, need.tile)) continue;
      auto [list, inserted] = deps.wait_list.try_emplace(
          PlacementHash{}(need), static_cast<std::uint32_t>(deps.waiters.size()), deps.waiting_for(need));
      if (inserted) deps.waiters.push_back(SlotDependencies::Waiters{need, {}});
      std::vector<std::size_t>& waiting = deps.waiters[list].classes;
      if (!waiting.empty() && waiting.back() == c) continue;  // one class counts a pair once
      waiting.push_back(c);
      ++deps.missing[c];
    }
    if (deps.missing[c] == 0) deps.ready.insert(c);
  }
  return deps;
}

// Second step: the first ready class (in colour order) runs next; the pairs its groups deliver
// make the classes that waited for them ready.
std::vector<std::vector<std::size_t>> release_slots(SlotDependencies& deps, std::span<const PendingGroup> groups) {
  const std::size_t color_count = deps.classes.size();
  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(color_count);
  while (slots.size() < color_count) {
    if (deps.ready.empty()) throw CompileError::graph("exchange staging dependencies contain a cycle");
    const std::size_t c = *deps.ready.begin();
    deps.ready.erase(deps.ready.begin());
    if (!deps.waiters.empty()) {
      for (std::size_t g : deps.classes[c]) {
        for (std::uint16_t destination : groups[g].destinations) {
          const Placement delivered{groups[g].tensor, destination};
          const std::uint32_t list = deps.wait_list.find(PlacementHash{}(delivered), deps.waiting_for(delivered));
          if (list == IndexTable::kEmpty) continue;
          // A pair is delivered once: later deliveries find its list empty.
          for (std::size_t waiting : deps.waiters[list].classes) {
            if (--deps.missing[waiting] == 0) deps.ready.insert(waiting);
          }
          deps.waiters[list].classes.clear();
        }
      }
    }
    slots.push_back(std::move(deps.classes[c]));
  }
  return slots;
}

// Orders the colour classes so that every group's data is on its sending tile before its
// slot: the first class (in colour order) whose sources all hold their tensor runs next.
std::vector<std::vector<std::size_t>> order_slots(const PhaseContext& context, std::span<const PendingGroup> groups,
                                                  std::span<const std::size_t> colors) {
  SlotDependencies deps = slot_dependencies(context, groups, colors);
  return release_slots(deps, groups);
}

struct EmittedPhase {
  std::vector<LoweredExchangeGroup> groups;
  TilePrograms tile_rows;
  std::uint32_t horizon = 0;
  std::uint64_t payload_words = 0;
};

// The program of every tile in one buffer, laid out by ascending tile with room for the rows
// the tile takes; compacted once every program is closed. Every appended tile is known to the
// topology (planning checks it first), so the table covers the topology's tiles.
class ProgramBuffer {
 public:
  ProgramBuffer(std::size_t tile_count, std::span<const PendingGroup> groups) : programs_(tile_count) {
    for (const PendingGroup& group : groups) {
      if (group.source < programs_.size()) ++programs_[group.source].start;
      for (std::uint16_t tile : group.destinations) {
        if (tile < programs_.size()) ++programs_[tile].start;
      }
    }
    std::size_t buffer_size = 0;
    for (Program& program : programs_) {
      const std::uint32_t rows = program.start;
      program.start = static_cast<std::uint32_t>(buffer_size);
      if (rows != 0) {
        buffer_size += ex::PlanProgramBuilder::finished_capacity(rows);
        ++taking_part_;
      }
    }
    buffer_.resize(buffer_size);
  }

  // Appends the group's sender and receiver rows; returns the cycles the group takes.
  std::uint32_t append_group(const PendingGroup& group, const LoweredExchangeGroup& lowered) {
    // Rows are timed from cycle 0 of the phase and keep their cycles when appended, so a
    // program's cycle count after the append is the row's own length.
    std::uint32_t cycles = append(group.source, lowered.sender);
    for (std::size_t d = 0; d < lowered.receivers.size(); ++d) {
      cycles = std::max(cycles, append(group.destinations[d], lowered.receivers[d]));
    }
    return cycles;
  }

  // Closes every program at `horizon` in tile order, each moved down onto the end of the one
  // before.
  TilePrograms close(std::uint32_t horizon) && {
    TilePrograms closed;
    closed.tiles.reserve(taking_part_);
    closed.ends.reserve(taking_part_);
    std::uint32_t end = 0;
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      Program& program = programs_[tile];
      if (program.size == 0) continue;
      std::uint32_t* words = &buffer_[program.start];
      program.size += static_cast<std::uint32_t>(ex::close_program(
          program.event_cycles, horizon, std::span<std::uint32_t, 2>(words + program.size, 2)));
      if (program.start != end) std::copy(words, words + program.size, &buffer_[end]);
      end += program.size;
      closed.tiles.push_back(static_cast<std::uint16_t>(tile));
      closed.ends.push_back(end);
    }
    buffer_.resize(end);
    closed.words = std::move(buffer_);
    return closed;
  }

 private:
  struct Program {
    std::uint32_t start = 0;  // the tile's row count until the layout is made
    std::uint32_t size = 0;   // 0 until the tile's first row
    std::uint32_t event_cycles = 0;
  };

  // Appends `row` to the program of `tile`; returns the cycles the program covers after it.
  std::uint32_t append(std::uint16_t tile, const ex::ExchangeRow& row) {
    Program& program = programs_[tile];
    if (program.size == 0) buffer_[program.start + program.size++] = ex::kRowEntryWord;
    const std::span<std::uint32_t, ex::kRowWords - 2> room(&buffer_[program.start + program.size], ex::kRowWords - 2);
    const ex::ScheduledBody body = ex::schedule_row_body(row, program.event_cycles, room);
    program.size += static_cast<std::uint32_t>(body.size);
    program.event_cycles = body.event_cycles;
    return body.event_cycles;
  }

  std::vector<Program> programs_;
  std::vector<std::uint32_t> buffer_;
  std::size_t taking_part_ = 0;
};

std::uint32_t whole_words(const PendingGroup& group) {
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    throw CompileError::graph(fmt::format("tensor {} exchange size is not whole words", group.tensor));
  }
  return group.bytes / 4;
}

const Allocation& source_of(const PhaseContext& context, const PendingGroup& group) {
  const Allocation* source = context.source_allocation(group.tensor, group.source);
  if (source == nullptr) {
    throw CompileError::memory(
        fmt::format("missing source allocation for tensor {} on tile {}", group.tensor, group.source));
  }
  return *source;
}

// The staging address of the group's tensor on each destination, in destination order.
void find_destination_addresses(const PhaseContext& context, const PendingGroup& group,
                                std::vector<std::uint32_t>& addresses) {
  addresses.clear();
  for (std::uint16_t destination : group.destinations) {
    const Allocation* staged = context.destination_staging(group.tensor, destination);
    if (staged == nullptr) {
      throw CompileError::memory(
          fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor, destination));
    }
    addresses.push_back(staged->address);
  }
}

// The group's rows, planned against the topology: point to point when it has one destination
// and runs in the first slot, multicast otherwise.
LoweredExchangeGroup plan_group(const ex::Topology& topology, const PendingGroup& group, std::uint32_t words,
                                std::uint32_t schedule_offset) {
  LoweredExchangeGroup lowered{
      group.source, group.destinations, group.tensor, group.bytes, ExchangeAddressing::Absolute, {}, {}};
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    const ex::Plan point = topology.point_to_point(group.source, group.destinations[0], words);
    lowered.sender = point.sender;
    lowered.receivers.push_back(ex::finalize_point_receiver(point.receiver, topology.physical(group.source)));
  } else {
    ex::MulticastPlan plan = topology.multicast(group.source, group.destinations, words, schedule_offset);
    lowered.sender = plan.sender;
    lowered.receivers = std::move(plan.receivers);
  }
  return lowered;
}

void patch_group_addresses(LoweredExchangeGroup& lowered, std::uint32_t source_address,
                           std::span<const std::uint32_t> destination_addresses) {
  ex::patch_sender_address(lowered.sender, source_address);
  for (std::size_t d = 0; d < lowered.receivers.size(); ++d) {
    ex::patch_receiver_address(lowered.receivers[d], destination_addresses[d]);
  }
}

// One group's rows, planned and addressed. `destination_addresses` is the caller's scratch.
LoweredExchangeGroup lower_group(const PhaseContext& context, const PendingGroup& group, std::uint32_t schedule_offset,
                                 std::vector<std::uint32_t>& destination_addresses) {
  const std::uint32_t words = whole_words(group);
  const Allocation& source = source_of(context, group);
  find_destination_addresses(context, group, destination_addresses);
  LoweredExchangeGroup lowered = plan_group(context.topology(), group, words, schedule_offset);
  patch_group_addresses(lowered, source.address, destination_addresses);
  IPU_DEBUG(kTarget, "lowered multicast rows", {"source", group.source},
            {"destinations", platform::log::display(list_form(group.destinations))},
            {"destination_addresses", platform::log::display(list_form(destination_addresses))},
            {"sender", platform::log::display(list_form(lowered.sender))},
            {"receivers", platform::log::display(rows_form(lowered.receivers))});
  return lowered;
}

// Plans, addresses and times every group slot by slot, and closes every tile's program at
// the phase's horizon. A slot starts one cycle after the one before ends.
EmittedPhase emit_slots(const PhaseContext& context, std::span<const PendingGroup> groups,
                        const std::vector<std::vector<std::size_t>>& slots) {
  EmittedPhase out;
  out.groups.reserve(groups.size());
  ProgramBuffer programs(context.topology().tile_count(), groups);
  std::vector<std::uint32_t> destination_addresses;
  std::uint32_t horizon = 0;
  for (const std::vector<std::size_t>& slot : slots) {
    const std::uint32_t schedule_offset = horizon == 0 ? 0 : horizon + 1;
    std::uint32_t slot_horizon = horizon;
    for (std::size_t g : slot) {
      LoweredExchangeGroup lowered = lower_group(context, groups[g], schedule_offset, destination_addresses);
      slot_horizon = std::max(slot_horizon, programs.append_group(groups[g], lowered));
      out.payload_words += groups[g].bytes / 4;
      out.groups.push_back(std::move(lowered));
    }
    horizon = slot_horizon;
  }
  out.tile_rows = std::move(programs).close(horizon);
  out.horizon = horizon;
  IPU_DEBUG(kTarget, "composed exchange programs", {"horizon", horizon},
            {"tile_rows", platform::log::display(programs_form(out.tile_rows))});
  return out;
}

LoweredExchangePhase lower_phase(const PhaseContext& context, std::span<const Transfer> transfers) {
  validate_transfers(transfers);
  const std::vector<PendingGroup> groups = group_transfers(transfers);
  const std::vector<std::size_t> colors = color_exchange_groups(groups);
  const std::vector<std::vector<std::size_t>> slots = order_slots(context, groups, colors);

  LoweredExchangePhase lowered{context.phase_index(), {}, {}};
  lowered.cost.launches = slots.empty() ? 0 : 1;
  EmittedPhase emitted;
  try {
    emitted = emit_slots(context, groups, slots);
  } catch (const ex::ExchangeError& error) {
    throw CompileError::exchange(error);
  }
  lowered.cost.estimated_cycles = emitted.horizon;
  lowered.cost.payload_words = emitted.payload_words;
  if (!emitted.groups.empty()) {
    lowered.epochs.push_back(
        LoweredExchangeEpoch{std::move(emitted.groups), std::move(emitted.tile_rows), lowered.cost});
  }
  return lowered;
}

}  // namespace

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  IndexTable by_key(transfers.size());
  for (const Transfer& transfer : transfers) {
    const GroupKey key{transfer.source_tile, transfer.tensor, transfer.bytes};
    auto same = [&](std::uint32_t j) {
      return groups[j].source == key.source && groups[j].tensor == key.tensor && groups[j].bytes == key.bytes;
    };
    auto [index, inserted] = by_key.try_emplace(GroupKeyHash{}(key), static_cast<std::uint32_t>(groups.size()), same);
    if (inserted) {
      groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {transfer.destination_tile}});
    } else {
      groups[index].destinations.push_back(transfer.destination_tile);
    }
  }
  for (PendingGroup& group : groups) {
    if (!std::is_sorted(group.destinations.begin(), group.destinations.end())) {
      std::sort(group.destinations.begin(), group.destinations.end());
    }
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations) {
  auto contains = [](std::span<const std::uint16_t> tiles, std::uint16_t tile) {
    return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
  };
  if (left_source == right_source) return true;
  if (contains(left_destinations, right_source)) return true;
  if (contains(right_destinations, left_source)) return true;
  // Ascending lists (as grouping makes them) meet in one merge pass; others are searched.
  if (!std::is_sorted(left_destinations.begin(), left_destinations.end()) ||
      !std::is_sorted(right_destinations.begin(), right_destinations.end())) {
    return std::ranges::any_of(left_destinations, [&](std::uint16_t tile) { return contains(right_destinations, tile); });
  }
  auto l = left_destinations.begin();
  auto r = right_destinations.begin();
  while (l != left_destinations.end() && r != right_destinations.end()) {
    if (*l < *r) {
      ++l;
    } else if (*r < *l) {
      ++r;
    } else {
      return true;
    }
  }
  return false;
}

namespace {

// A flat list per key: the items of key k are items[start[k] .. start[k + 1]).
struct FlatLists {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> items;

  std::span<const std::uint32_t> of(std::size_t key) const {
    return std::span<const std::uint32_t>(items).subspan(start[key], start[key + 1] - start[key]);
  }
};

// The groups that touch each tile (as source or destination), in group order.
FlatLists groups_by_tile(std::span<const PendingGroup> groups) {
  std::size_t tile_span = 0;
  for (const PendingGroup& group : groups) {
    tile_span = std::max<std::size_t>(tile_span, group.source + 1u);
    for (std::uint16_t tile : group.destinations) tile_span = std::max<std::size_t>(tile_span, tile + 1u);
  }
  FlatLists incidence{std::vector<std::uint32_t>(tile_span + 1, 0), {}};
  std::vector<std::uint32_t>& start = incidence.start;
  for (const PendingGroup& group : groups) {
    ++start[group.source + 1u];
    for (std::uint16_t tile : group.destinations) ++start[tile + 1u];
  }
  for (std::size_t t = 0; t < tile_span; ++t) start[t + 1] += start[t];
  incidence.items.resize(start[tile_span]);
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    incidence.items[fill[groups[g].source]++] = static_cast<std::uint32_t>(g);
    for (std::uint16_t tile : groups[g].destinations) incidence.items[fill[tile]++] = static_cast<std::uint32_t>(g);
  }
  return incidence;
}

// Each group's conflicting groups, each once; a stamp per group drops repeats.
FlatLists conflict_neighbours(std::span<const PendingGroup> groups, const FlatLists& by_tile) {
  const std::size_t count = groups.size();
  FlatLists neighbours{std::vector<std::uint32_t>(count + 1, 0), {}};
  std::vector<std::uint32_t> stamp(count, std::numeric_limits<std::uint32_t>::max());
  auto visit = [&](std::size_t g, std::uint16_t tile) {
    for (const std::uint32_t other : by_tile.of(tile)) {
      if (stamp[other] == g) continue;
      stamp[other] = static_cast<std::uint32_t>(g);
      neighbours.items.push_back(other);
    }
  };
  for (std::size_t g = 0; g < count; ++g) {
    stamp[g] = static_cast<std::uint32_t>(g);
    visit(g, groups[g].source);
    for (std::uint16_t tile : groups[g].destinations) visit(g, tile);
    neighbours.start[g + 1] = static_cast<std::uint32_t>(neighbours.items.size());
  }
  return neighbours;
}

// The colours among each group's coloured neighbours, as a bitset grown on demand.
class NeighbourColors {
 public:
  explicit NeighbourColors(std::size_t count) : bits_(count) {}

  bool has(std::size_t g, std::size_t color) const {
    const std::vector<std::uint64_t>& bits = bits_[g];
    return color / 64 < bits.size() && (bits[color / 64] >> (color % 64) & 1U) != 0;
  }

  // The smallest colour no neighbour of `g` has; whole words of taken colours are skipped.
  std::size_t first_free(std::size_t g) const {
    const std::vector<std::uint64_t>& bits = bits_[g];
    std::size_t color = 0;
    while (color / 64 < bits.size() && bits[color / 64] == ~std::uint64_t{0}) color += 64;
    while (has(g, color)) ++color;
    return color;
  }

  void add(std::size_t g, std::size_t color) {
    std::vector<std::uint64_t>& bits = bits_[g];
    if (bits.size() <= color / 64) bits.resize(color / 64 + 1, 0);
    bits[color / 64] |= std::uint64_t{1} << (color % 64);
  }

 private:
  std::vector<std::vector<std::uint64_t>> bits_;
};

// An uncoloured group as the colouring queue orders it.
struct ColoringEntry {
  std::size_t saturation;
  std::size_t degree;
  std::uint16_t source;
  TensorId tensor;
  std::size_t index;
};

// Best first: most distinct neighbour colours, then most neighbours, then the smaller source,
// then the smaller tensor, then the later group.
struct BetterToColor {
  bool operator()(const ColoringEntry& a, const ColoringEntry& b) const {
    if (a.saturation != b.saturation) return a.saturation > b.saturation;
    if (a.degree != b.degree) return a.degree > b.degree;
    if (a.source != b.source) return a.source < b.source;
    if (a.tensor != b.tensor) return a.tensor < b.tensor;
    return a.index > b.index;
  }
};

// Colours the best uncoloured group with the smallest colour its neighbours lack, until every
// group has one.
std::vector<std::size_t> color_by_saturation(std::span<const PendingGroup> groups, const FlatLists& neighbours) {
  const std::size_t count = groups.size();
  std::vector<std::size_t> colors(count, 0);
  std::vector<std::size_t> saturation(count, 0);
  auto entry = [&](std::size_t g) {
    return ColoringEntry{saturation[g], neighbours.of(g).size(), groups[g].source, groups[g].tensor, g};
  };
  std::set<ColoringEntry, BetterToColor> queue;
  for (std::size_t g = 0; g < count; ++g) queue.insert(entry(g));

  NeighbourColors neighbour_colors(count);
  std::vector<bool> colored(count, false);
  while (!queue.empty()) {
    const std::size_t g = queue.begin()->index;
    queue.erase(queue.begin());
    const std::size_t color = neighbour_colors.first_free(g);
    colors[g] = color;
    colored[g] = true;
    for (const std::uint32_t n : neighbours.of(g)) {
      if (colored[n] || neighbour_colors.has(n, color)) continue;
      queue.erase(entry(n));
      neighbour_colors.add(n, color);
      ++saturation[n];
      queue.insert(entry(n));
    }
  }
  return colors;
}

}  // namespace

std::vector<std::size_t> color_exchange_groups(std::span<const PendingGroup> groups) {
  // A lone group has no neighbour and takes the first colour.
  if (groups.size() <= 1) return std::vector<std::size_t>(groups.size(), 0);
  // Two groups conflict exactly when their tile sets (source and destinations) meet, so the
  // conflict graph comes from the groups incident to each tile instead of from all pairs.
  const FlatLists neighbours = conflict_neighbours(groups, groups_by_tile(groups));
  return color_by_saturation(groups, neighbours);
}

std::vector<LoweredExchangePhase> Schedule::lower_exchanges(const ex::Topology& topology) const {
  if (topology.tile_count() < tile_count) throw CompileError::graph("exchange topology has too few tiles");
  const PlacementIndex index(allocations);
  std::vector<LoweredExchangePhase> lowered;
  std::uint32_t launches = 0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = std::get_if<ExchangePhase>(&phases[p]);
    if (exchange == nullptr) continue;
    lowered.push_back(lower_phase(PhaseContext(index, topology, p), exchange->transfers));
    launches += lowered.back().cost.launches;
  }
  IPU_INFO(kTarget, "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches});
  return lowered;
}

}  // namespace ipu::compiler
