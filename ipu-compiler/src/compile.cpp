/*
 * Turns a validated graph into a schedule. Each tensor gets a layout on the lowest tiles, sized by
 * its bytes. Each operation, in graph order, gets an exchange phase of the transfers that bring
 * its inputs onto its output tiles, added only when there are any, followed by one compute phase.
 * Memory planning then places data against those phase numbers, and per-tile peaks are measured
 * from the allocations it returns. Options and graph are checked before any work, and each
 * transfer list is validated before it becomes a phase.
 */
#include "ipu-compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "index_table.hpp"
#include "ipu-compiler/memory.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::compiler {

namespace {

constexpr const char* kTarget = "ipu_compiler";

void check_options(const CompilerOptions& options) {
  // The exchange region must be non-empty, lie inside [0x50000, 0x58000) and end at or before the
  // data region, which must itself be non-empty.
  bool invalid = options.tile_count == 0 || options.exchange_base < 0x50000 || options.exchange_limit > 0x58000 ||
                 options.exchange_base >= options.exchange_limit || options.exchange_limit > options.data_base ||
                 options.data_base >= options.data_limit;
  if (invalid) throw CompileError::graph("invalid compiler options");
}

// The moves that bring every input share onto the tiles of the output layout: output
// position i reads the input's share at position i modulo its tile count.
void collect_transfers(const Graph& graph, const Op& op, const std::vector<Layout>& layouts,
                       std::vector<Transfer>& transfers) {
  const Layout& out = layouts[op.output];
  // An input moves when its tile list or sharding differs from the output's; an input with the
  // output's exact tile list maps each position onto its own tile, so the loop below adds nothing
  // for it.
  auto moves = [&](const Layout& in) { return in.tiles != out.tiles || in.sharding != out.sharding; };
  // At most one move per output tile and moving input: the list is sized once.
  std::size_t bound = 0;
  for (TensorId input : op.inputs) bound += moves(layouts[input]) ? out.tiles.size() : 0;
  transfers.reserve(bound);
  for (TensorId input : op.inputs) {
    const Layout& in = layouts[input];
    if (!moves(in)) continue;
    const Tensor& tensor = graph.tensors[input];
    std::uint64_t share = local_bytes(tensor, in);
    // Example: input on tiles 0..2 and output on tiles 0..4; positions 0..4 read tiles 0, 1, 2, 0,
    // 1, and the first three stay put, so the transfers are 0 to 3 and 1 to 4, each carrying the
    // input's rounded-up share.
    for (std::size_t i = 0; i < out.tiles.size(); ++i) {
      std::uint16_t source = in.tiles[i % in.tiles.size()];
      std::uint16_t destination = out.tiles[i];
      if (source == destination) continue;
      // A share too large for a 32-bit Transfer size is reported as a memory error naming the
      // sending tile, in the wording of a region overflow.
      if (share > std::numeric_limits<std::uint32_t>::max()) {
        throw CompileError::memory(fmt::format("tile {} exceeds data limit allocating {}", source, tensor.name));
      }
      transfers.push_back(Transfer{source, destination, input, static_cast<std::uint32_t>(share)});
    }
  }
}

ComputePhase compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const Tensor& output = graph.tensors[op.output];
  const std::string_view name = operation_name(op.kind);
  const std::uint8_t workers = worker_count(output);
  ComputePhase phase{op.id, {}};
  phase.commands.reserve(out.tiles.size());
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    // Only the last output tile is the tail, so a one-tile layout has a single tail command and no
    // body.
    bool tail = i + 1 == out.tiles.size();
    phase.commands.push_back(KernelCommand{
        out.tiles[i], op.output, op.inputs,
        SpecializationKey{std::string(name), output.shape, workers, tail ? "tail" : "body", out.alignment}});
  }
  return phase;
}

std::map<std::uint16_t, std::uint32_t> measure_peaks(const std::vector<Allocation>& allocations,
                                                     const CompilerOptions& options) {
  // Peaks are offsets from the lower region base: with the defaults, 0x100 bytes at 0x58000 give a
  // peak of 0x8100.
  const std::uint32_t base = std::min(options.exchange_base, options.data_base);
  std::vector<std::uint32_t> peak;
  std::vector<bool> used;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= peak.size()) {
      peak.resize(std::size_t{allocation.tile} + 1, 0);
      used.resize(peak.size(), false);
    }
    std::uint32_t end = allocation.address + allocation.size - base;
    // `used` separates a tile's first allocation, which sets the peak outright, from later ones,
    // which can only raise it.
    peak[allocation.tile] = used[allocation.tile] ? std::max(peak[allocation.tile], end) : end;
    used[allocation.tile] = true;
  }
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (std::size_t tile = 0; tile < peak.size(); ++tile) {
    // Tiles come in ascending order, so each entry goes at the map's end.
    if (used[tile]) peaks.emplace_hint(peaks.end(), static_cast<std::uint16_t>(tile), peak[tile]);
  }
  return peaks;
}

}  // namespace

std::string_view operation_name(const OpKind& kind) {
  static constexpr std::string_view kNames[] = {"matmul",    "add",        "mul",     "reshape",
                                                "transpose", "layer_norm", "softmax", "gelu"};
  // The variant index picks the name, so the table must list one name per OpKind alternative, in
  // order.
  static_assert(std::size(kNames) == std::variant_size_v<OpKind>);
  return kNames[kind.index()];
}

std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() >= 96 ? 6 : 1; }

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::uint64_t bytes = tensor.bytes();
  const std::uint64_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  // Rounds up: 1000 bytes over 3 tiles is 334 a tile; an empty tile list counts as one tile.
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::uint64_t bytes = tensor.bytes();
  const std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  // One tile per started KiB, between 1 and the tile count: 5000 bytes is 5 KiB, so 5 tiles, while
  // 200 KiB takes all 64 by default.
  const std::uint64_t n = std::clamp<std::uint64_t>(kib, 1, std::max<std::uint16_t>(tile_count, 1));
  Layout layout{tensor.id, {}, Sharding::Replicated, 16};
  layout.tiles.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) layout.tiles[i] = static_cast<std::uint16_t>(i);
  const std::size_t rank = tensor.shape.size();
  // Rank-2 weights split by columns, other rank-2 tensors by rows, higher ranks by heads; ranks 0
  // and 1 stay replicated.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

std::vector<bool> first_to_each_target(std::span<const Transfer> transfers) {
  // Transfer indices by (tensor, destination): a transfer that finds its key taken is not the first.
  IndexTable targets(transfers.size());
  std::vector<bool> first(transfers.size(), false);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& transfer = transfers[i];
    auto same = [&](std::uint32_t j) {
      return transfers[j].tensor == transfer.tensor && transfers[j].destination_tile == transfer.destination_tile;
    };
    const std::size_t hash = PlacementHash{}(Placement{transfer.tensor, transfer.destination_tile});
    // try_emplace reports whether the index went in, so `first` is true only for the earliest
    // transfer of each (tensor, destination) pair.
    first[i] = targets.try_emplace(hash, static_cast<std::uint32_t>(i), same).second;
  }
  return first;
}

void validate_transfers(std::span<const Transfer> transfers) {
  const std::vector<bool> first = first_to_each_target(transfers);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& transfer = transfers[i];
    // A self-send or empty transfer is reported before any repeat at the same index.
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      throw CompileError::graph("invalid exchange transfer");
    }
    if (!first[i]) throw CompileError::graph("multiple sends target one tensor region in an epoch");
  }
}

Schedule compile(const Graph& graph, const CompilerOptions& options) {
  IPU_INFO(kTarget, "compiling graph", {"operations", graph.ops.size()}, {"tensors", graph.tensors.size()},
           {"tiles", options.tile_count});
  graph.validate();
  check_options(options);

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) schedule.layouts.push_back(choose_layout(tensor, options.tile_count));

  // These phase indices are what staging allocations and lifetimes count in.
  schedule.phases.reserve(2 * graph.ops.size());  // an exchange and a compute phase at most
  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers;
    collect_transfers(graph, op, schedule.layouts, transfers);
    if (!transfers.empty()) {
      validate_transfers(transfers);
      schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
    }
    schedule.phases.emplace_back(compute_phase(graph, op, schedule.layouts[op.output]));
  }

  // Memory is planned only once every phase exists, because lifetimes are ranges over the whole
  // phase list.
  schedule.allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
  schedule.peak_sram = measure_peaks(schedule.allocations, options);

  std::uint32_t peak_bytes = 0;
  for (const auto& [tile, bytes] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, bytes);
  IPU_DEBUG(kTarget, "planned tile SRAM", {"peak_bytes", peak_bytes});
  IPU_INFO(kTarget, "graph compilation completed", {"phases", schedule.phases.size()},
           {"allocations", schedule.allocations.size()}, {"peak_bytes", peak_bytes});
  return schedule;
}

}  // namespace ipu::compiler
