#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/memory.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::compiler;

std::string memory_error(const std::function<void()>& run) {
  const CompileError error = testing_support::error_of<CompileError>(run);
  EXPECT_EQ(error.kind(), CompileError::Kind::Memory);
  return error.message();
}

std::vector<Layout> layouts_of(const Graph& graph, std::uint16_t tile_count) {
  std::vector<Layout> layouts;
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, tile_count));
  return layouts;
}

Phase compute(OpId op) { return ComputePhase{op, {}}; }

const Allocation& home_of(const std::vector<Allocation>& allocations, TensorId tensor) {
  return *std::find_if(allocations.begin(), allocations.end(), [&](const Allocation& a) {
    return a.tensor == tensor && std::holds_alternative<Home>(a.kind);
  });
}

TEST(MemoryPlanner, HelpersFollowTheirRules) {
  EXPECT_TRUE(lifetimes_overlap(0, 3, 3, 5));
  EXPECT_TRUE(lifetimes_overlap(3, 5, 0, 3));
  EXPECT_FALSE(lifetimes_overlap(0, 3, 4, 5));
  EXPECT_FALSE(lifetimes_overlap(4, 5, 0, 3));
  EXPECT_EQ(align_u32(4, 16), 16U);
  EXPECT_EQ(align_u32(17, 16), 32U);
  EXPECT_EQ(align_u32(32, 16), 32U);
  EXPECT_EQ(align_u32(0, 16), 0U);
  EXPECT_EQ(align_u32(0xfffffff0, 16), 0xfffffff0U);
}

// Phases 0..4 on one tile: x is last read in phase 3 and y produced in phase 4, so they may
// share an address; z is produced in phase 3, where x is still read, so it may not.
TEST(MemoryPlanner, LifetimesDecideSharing) {
  Graph graph;
  TensorId x = graph.input("x", {4});
  TensorId a = graph.gelu("a", x);  // phase 0
  TensorId b = graph.gelu("b", a);  // 1
  TensorId c = graph.gelu("c", b);  // 2
  TensorId z = graph.add("z", x, c);  // 3: last read of x
  TensorId y = graph.gelu("y", z);  // 4
  graph.mark_output(y);
  CompilerOptions options;
  options.tile_count = 1;
  Schedule schedule = compile(graph, options);
  const auto& allocations = schedule.allocations;
  EXPECT_EQ(home_of(allocations, x).live_until, 3U);
  EXPECT_EQ(home_of(allocations, z).live_from, 3U);
  EXPECT_EQ(home_of(allocations, y).live_from, 4U);
  EXPECT_EQ(home_of(allocations, y).live_until, 5U);  // an output lives past the last phase
  EXPECT_EQ(home_of(allocations, x).address, 0x58000U);
  EXPECT_EQ(home_of(allocations, y).address, 0x58000U);
  EXPECT_NE(home_of(allocations, z).address, home_of(allocations, x).address);
  (void)a;
}

// d is produced in phase 2 and never read. Held only in that phase, it must not share an
// address with b, which lives from phase 1 to 3.
TEST(MemoryPlanner, UnreadTensorsAreHeldInTheirProducingPhase) {
  Graph graph;
  TensorId x = graph.input("x", {4});
  TensorId a = graph.gelu("a", x);       // 0
  TensorId b = graph.gelu("b", a);       // 1
  TensorId d = graph.gelu("d", a);       // 2, never read
  TensorId c = graph.add("c", b, b);     // 3
  graph.mark_output(c);
  CompilerOptions options;
  options.tile_count = 1;
  Schedule schedule = compile(graph, options);
  const Allocation& dead = home_of(schedule.allocations, d);
  EXPECT_EQ(dead.live_from, 2U);
  EXPECT_EQ(dead.live_until, 2U);
  EXPECT_NE(dead.address, home_of(schedule.allocations, b).address);
  EXPECT_NE(dead.address, home_of(schedule.allocations, a).address);
}

// One tensor of 4 bytes and one of 17 bytes (padded in the transfers), staged on tile 1.
TEST(MemoryPlanner, StagingSizesAndSharing) {
  Graph graph;
  TensorId x = graph.input("x", {1});
  TensorId y = graph.gelu("y", x);
  TensorId z = graph.gelu("z", y);
  graph.mark_output(z);
  CompilerOptions options;
  std::vector<Layout> layouts = layouts_of(graph, 1);
  const std::vector<Phase> phases = {
      ExchangePhase{{{0, 1, x, 4}, {0, 1, y, 17}, {0, 2, x, 4}}},
      compute(0),
      ExchangePhase{{{0, 1, x, 17}}},
      compute(1),
  };
  std::vector<Allocation> allocations = plan_memory(graph, layouts, phases, options);
  ASSERT_EQ(allocations.size(), 3U + 4U);
  EXPECT_EQ(allocations[3], (Allocation{x, 1, 0x50000, 16, 0, 1, ExchangeStaging{0}}));
  EXPECT_EQ(allocations[4], (Allocation{y, 1, 0x50010, 32, 0, 1, ExchangeStaging{0}}));
  EXPECT_EQ(allocations[5], (Allocation{x, 2, 0x50000, 16, 0, 1, ExchangeStaging{0}}));
  // Phase 2's buffer lives in phases 2 and 3 only: it reuses the exchange base.
  EXPECT_EQ(allocations[6], (Allocation{x, 1, 0x50000, 32, 2, 3, ExchangeStaging{2}}));
}

TEST(MemoryPlanner, RepeatedTransfersShareOneStagingBuffer) {
  Graph graph;
  TensorId x = graph.input("x", {1});
  TensorId y = graph.gelu("y", x);
  graph.mark_output(graph.gelu("z", y));
  // The pair (x, tile 1) is staged once in phase 0 and once again in phase 2.
  const std::vector<Phase> phases = {ExchangePhase{{{0, 1, x, 4}, {2, 1, x, 4}}}, compute(0),
                                     ExchangePhase{{{0, 1, x, 4}, {0, 2, x, 4}, {3, 1, x, 4}}}, compute(1)};
  std::vector<Allocation> allocations = plan_memory(graph, layouts_of(graph, 1), phases, CompilerOptions{});
  ASSERT_EQ(allocations.size(), 6U);
  EXPECT_EQ(allocations[3], (Allocation{x, 1, 0x50000, 16, 0, 1, ExchangeStaging{0}}));
  EXPECT_EQ(allocations[4], (Allocation{x, 1, 0x50000, 16, 2, 3, ExchangeStaging{2}}));
  EXPECT_EQ(allocations[5], (Allocation{x, 2, 0x50000, 16, 2, 3, ExchangeStaging{2}}));
}

TEST(MemoryPlanner, StagingRegionFilledExactly) {
  Graph graph;
  TensorId x = graph.input("x", {1});
  TensorId y = graph.input("y", {1});
  TensorId z = graph.input("z", {1});
  graph.mark_output(graph.add("s", x, y));
  auto plan = [&](std::vector<Transfer> transfers) {
    const std::vector<Phase> phases = {ExchangePhase{std::move(transfers)}, compute(0)};
    return plan_memory(graph, layouts_of(graph, 1), phases, CompilerOptions{});
  };
  EXPECT_EQ(plan({{0, 1, x, 0x8000}}).back().address, 0x50000U);
  EXPECT_EQ(memory_error([&] { plan({{0, 1, x, 0x8010}}); }),
            "SRAM allocation failed: tile 1 exceeds data limit allocating tensor 0 exchange staging");
  EXPECT_EQ(memory_error([&] { plan({{0, 1, x, 0x8001}}); }),
            "SRAM allocation failed: tile 1 exceeds data limit allocating tensor 0 exchange staging");
  // Two halves fill the region; one more 16-byte block does not fit.
  std::vector<Allocation> full = plan({{0, 3, x, 0x4000}, {0, 3, y, 0x4000}});
  EXPECT_EQ(full.back().address, 0x54000U);
  EXPECT_EQ(memory_error([&] { plan({{0, 3, x, 0x4000}, {0, 3, y, 0x4000}, {0, 3, z, 1}}); }),
            "SRAM allocation failed: tile 3 exceeds data limit allocating tensor 2 exchange staging");
}

// Tiles are planned one at a time, yet the failure reported is the one met first in list
// order: here the staging buffer of phase 0 on tile 1 comes before that of phase 2 on tile 0,
// and every home comes before every staging buffer.
TEST(MemoryPlanner, FirstFailureInListOrderAcrossTiles) {
  Graph graph;
  TensorId x = graph.input("x", {1});
  TensorId y = graph.input("y", {1});
  graph.mark_output(graph.add("s", x, y));
  const std::vector<Phase> phases = {ExchangePhase{{{0, 1, x, 0x8010}}}, compute(0),
                                     ExchangePhase{{{1, 0, y, 0x8010}}}, compute(0)};
  EXPECT_EQ(memory_error([&] { plan_memory(graph, layouts_of(graph, 1), phases, CompilerOptions{}); }),
            "SRAM allocation failed: tile 1 exceeds data limit allocating tensor 0 exchange staging");

  CompilerOptions small;
  small.data_limit = 0x58010;  // room for one 16-byte home a tile
  EXPECT_EQ(memory_error([&] { plan_memory(graph, layouts_of(graph, 1), phases, small); }),
            "SRAM allocation failed: tile 0 exceeds data limit allocating y");

  // A share too large for 32 bits fails where it stands in the list, after any failure before it.
  Graph huge;
  TensorId a = huge.input("a", {1});
  TensorId b = huge.input("b", {0x40000000});
  huge.mark_output(huge.add("c", a, a));
  std::vector<Layout> layouts = layouts_of(huge, 1);
  const std::vector<Phase> one = {compute(0)};
  EXPECT_EQ(memory_error([&] { plan_memory(huge, layouts, one, CompilerOptions{}); }),
            "SRAM allocation failed: tile 0 exceeds data limit allocating b");
  CompilerOptions none;
  none.data_limit = 0x58008;  // not even a's 16 bytes
  EXPECT_EQ(memory_error([&] { plan_memory(huge, layouts, one, none); }),
            "SRAM allocation failed: tile 0 exceeds data limit allocating a");
  (void)b;
}

// An address overflow on one tile is held while the other tiles are planned, and reported
// only if no failure comes before it in list order.
TEST(MemoryPlanner, AddressOverflowTakesItsPlaceInListOrder) {
  Graph graph;
  TensorId x = graph.input("x", {1});
  TensorId big = graph.input("big", {0x3fff0000});  // 0xfffc0000 bytes: past 32 bits from the base
  graph.mark_output(graph.add("s", x, x));
  const std::vector<Phase> phases = {ExchangePhase{{{1, 0, x, 0x8010}}}, compute(0)};
  std::vector<Layout> layouts = layouts_of(graph, 1);

  // big's home on tile 1 comes before the staging buffer that overfills tile 0.
  layouts[big].tiles = {1};
  EXPECT_EQ(memory_error([&] { plan_memory(graph, layouts, phases, CompilerOptions{}); }),
            "SRAM allocation failed: address overflow");

  // x's home on tile 1 comes before big's on tile 0, though tile 0 is planned first.
  layouts[big].tiles = {0};
  layouts[x].tiles = {1};
  CompilerOptions small;
  small.data_limit = 0x58008;  // not even x's 16 bytes
  EXPECT_EQ(memory_error([&] { plan_memory(graph, layouts, phases, small); }),
            "SRAM allocation failed: tile 1 exceeds data limit allocating x");
}

TEST(MemoryPlanner, HomeRegionFull) {
  // 0x88000 bytes of home region: two live 0x44000-byte tensors fill it, a third fails.
  Graph graph;
  TensorId a = graph.input("a", {0x11000});
  TensorId b = graph.input("b", {0x11000});
  graph.mark_output(graph.add("sum", a, b));
  CompilerOptions options;
  options.tile_count = 1;
  EXPECT_EQ(memory_error([&] { compile(graph, options); }),
            "SRAM allocation failed: tile 0 exceeds data limit allocating sum");
  options.data_limit = 0xe0000 + 0x44000;
  EXPECT_EQ(compile(graph, options).allocations.back().address, 0xe0000U);
}

TEST(MemoryPlanner, AllocateRegionRules) {
  std::vector<Allocation> allocations;
  TileMemoryMap tiles;
  auto request = [](std::uint32_t size, std::size_t from, std::size_t until, std::uint32_t alignment = 16) {
    return RegionRequest{0, 5, size, from, until, alignment, Home{}, 0x1000, 0x2000, "t"};
  };
  EXPECT_EQ(allocate_region(allocations, tiles, request(0x10, 0, 9)).address, 0x1000U);
  EXPECT_EQ(allocate_region(allocations, tiles, request(0x24, 0, 9)).address, 0x1010U);
  // Ends at 0x1034: the next one starts at the aligned 0x1040.
  EXPECT_EQ(allocate_region(allocations, tiles, request(0x10, 0, 9)).address, 0x1040U);
  // A coarser alignment rounds the cursor up past the jump.
  EXPECT_EQ(allocate_region(allocations, tiles, request(0x10, 5, 5, 0x100)).address, 0x1100U);
  // Not live at the same time as anything so far: the region base.
  EXPECT_EQ(allocate_region(allocations, tiles, request(0x10, 10, 11)).address, 0x1000U);
  // Another tile starts empty.
  RegionRequest other = request(0x10, 0, 9);
  other.tile = 6;
  EXPECT_EQ(allocate_region(allocations, tiles, other).address, 0x1000U);
  // Ends exactly at the limit: fits.
  EXPECT_EQ(allocate_region(allocations, tiles, request(0xef0, 0, 9)).address, 0x1110U);
  // The gap from 0x1050 to 0x1100 is too small.
  EXPECT_EQ(memory_error([&] { allocate_region(allocations, tiles, request(0x100, 0, 9)); }),
            "SRAM allocation failed: tile 5 exceeds data limit allocating t");
  EXPECT_EQ(allocations.size(), 7U);

  RegionRequest high = request(0x20, 0, 0);
  high.base = 0xfffffff0;
  high.limit = 0xffffffff;
  EXPECT_EQ(memory_error([&] { allocate_region(allocations, tiles, high); }),
            "SRAM allocation failed: address overflow");
  high.size = 0xf;
  EXPECT_EQ(allocate_region(allocations, tiles, high).address, 0xfffffff0U);
  high.size = 1;
  EXPECT_EQ(memory_error([&] { allocate_region(allocations, tiles, high); }),
            "SRAM allocation failed: address overflow");
}

// The placement rule as written: restart the scan at the head of the tile's list after each
// jump. An independent oracle for the indexed search.
std::vector<Allocation> reference_plan(const Graph& graph, const Schedule& schedule,
                                       const CompilerOptions& options) {
  std::vector<Allocation> out;
  for (const Allocation& wanted : schedule.allocations) {
    bool home = std::holds_alternative<Home>(wanted.kind);
    std::uint64_t cursor = home ? options.data_base : options.exchange_base;
    while (true) {
      std::uint64_t end = cursor + wanted.size;
      EXPECT_LE(end, 0xffffffffULL);
      auto hit = std::find_if(out.begin(), out.end(), [&](const Allocation& a) {
        return a.tile == wanted.tile && lifetimes_overlap(a.live_from, a.live_until, wanted.live_from, wanted.live_until) &&
               cursor < std::uint64_t{a.address} + a.size && a.address < end;
      });
      if (hit == out.end()) break;
      cursor = (std::uint64_t{hit->address} + hit->size + 15) / 16 * 16;
    }
    Allocation placed = wanted;
    placed.address = static_cast<std::uint32_t>(cursor);
    out.push_back(placed);
  }
  (void)graph;
  return out;
}

Graph random_graph(std::mt19937& rng) {
  Graph graph;
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto dim = [&] { return std::size_t{1} << pick(9); };
  std::size_t inputs = 1 + pick(3);
  for (std::size_t i = 0; i < inputs; ++i) {
    std::size_t rank = 1 + pick(3);
    Shape shape;
    for (std::size_t r = 0; r < rank; ++r) shape.push_back(rank == 3 ? 1 + pick(16) : dim());
    graph.input(fmt::format("in{}", i), shape);
  }
  std::size_t ops = 1 + pick(24);
  for (std::size_t i = 0; i < ops; ++i) {
    std::string name = fmt::format("op{}", i);
    TensorId x = pick(graph.tensors.size());
    const Shape shape = graph.tensors[x].shape;
    switch (pick(6)) {
      case 0:
        graph.gelu(name, x);
        break;
      case 1:
        graph.layer_norm(name, x, 1e-5F);
        break;
      case 2:
        graph.softmax(name, x, pick(shape.size()));
        break;
      case 3: {
        std::vector<std::size_t> permutation(shape.size());
        std::iota(permutation.begin(), permutation.end(), std::size_t{0});
        std::shuffle(permutation.begin(), permutation.end(), rng);
        graph.transpose(name, x, permutation);
        break;
      }
      case 4: {
        std::vector<TensorId> same;
        for (const Tensor& t : graph.tensors) {
          if (t.shape == shape) same.push_back(t.id);
        }
        graph.add(name, x, same[pick(same.size())]);
        break;
      }
      default: {
        if (shape.size() != 2) {
          graph.gelu(name, x);
          break;
        }
        TensorId w = graph.weight(fmt::format("w{}", i), {shape[1], dim()});
        graph.matmul(name, x, w);
      }
    }
  }
  std::size_t outputs = 1 + pick(3);
  for (std::size_t i = 0; i < outputs; ++i) graph.mark_output(pick(graph.tensors.size()));
  return graph;
}

// Placement never looks at the region limits, so a plan made with room to spare shows where
// a tighter limit bites: planning in list order fails at the first allocation that ends past
// it, whatever tile it is on, and with room for all it places everything as before.
TEST(MemoryPlannerProperties, TighterLimitsFailAtTheFirstAllocationPastThem) {
  std::mt19937 rng(23);
  std::size_t failures = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const Graph graph = random_graph(rng);
    CompilerOptions roomy;
    roomy.tile_count = static_cast<std::uint16_t>(1 + std::uniform_int_distribution<int>(0, 40)(rng));
    roomy.data_limit = 0xfffffff0;
    Schedule schedule;
    try {
      schedule = compile(graph, roomy);
    } catch (const CompileError&) {
      continue;  // the exchange region, already at its largest, is full
    }
    std::uint64_t data_top = roomy.data_base + 16;
    std::uint64_t exchange_top = roomy.exchange_base + 16;
    for (const Allocation& a : schedule.allocations) {
      std::uint64_t& top = std::holds_alternative<Home>(a.kind) ? data_top : exchange_top;
      top = std::max(top, std::uint64_t{a.address} + a.size);
    }
    CompilerOptions tight = roomy;
    auto below = [&](std::uint64_t base, std::uint64_t top) {
      return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(base + 16, top)(rng));
    };
    tight.data_limit = below(roomy.data_base, data_top);
    if (round % 2 == 0) tight.exchange_limit = below(roomy.exchange_base, exchange_top);

    const auto past = std::find_if(schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& a) {
      const bool home = std::holds_alternative<Home>(a.kind);
      return std::uint64_t{a.address} + a.size > (home ? tight.data_limit : tight.exchange_limit);
    });
    if (past == schedule.allocations.end()) {
      EXPECT_EQ(plan_memory(graph, schedule.layouts, schedule.phases, tight), schedule.allocations);
      continue;
    }
    ++failures;
    const std::string label = std::holds_alternative<Home>(past->kind)
                                  ? graph.tensors[past->tensor].name
                                  : fmt::format("tensor {} exchange staging", past->tensor);
    EXPECT_EQ(memory_error([&] { plan_memory(graph, schedule.layouts, schedule.phases, tight); }),
              fmt::format("SRAM allocation failed: tile {} exceeds data limit allocating {}", past->tile, label));
  }
  EXPECT_GT(failures, 150U);
}

TEST(MemoryPlannerProperties, RandomChains) {
  std::mt19937 rng(20251212);
  std::size_t compiled = 0;
  std::size_t staged = 0;
  for (int round = 0; round < 500; ++round) {
    Graph graph = random_graph(rng);
    CompilerOptions options;
    options.tile_count = static_cast<std::uint16_t>(1 + std::uniform_int_distribution<int>(0, 40)(rng));
    options.data_limit = 0x100000000ULL - 16;
    Schedule schedule;
    try {
      schedule = compile(graph, options);
    } catch (const CompileError& error) {
      // Only the exchange region can run out with these options.
      EXPECT_NE(error.message().find("exchange staging"), std::string::npos) << error.message();
      continue;
    }
    ++compiled;
    SCOPED_TRACE(round);
    const std::vector<Allocation>& allocations = schedule.allocations;

    EXPECT_EQ(allocations, reference_plan(graph, schedule, options));

    std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
    for (const Allocation& a : allocations) {
      staged += std::holds_alternative<ExchangeStaging>(a.kind) ? 1 : 0;
      bool home = std::holds_alternative<Home>(a.kind);
      std::uint64_t base = home ? options.data_base : options.exchange_base;
      std::uint64_t limit = home ? options.data_limit : options.exchange_limit;
      EXPECT_GE(a.address, base);
      EXPECT_LE(std::uint64_t{a.address} + a.size, limit);
      EXPECT_EQ(a.address % 16, 0U);
      EXPECT_EQ(a.size % 16, 0U);
      EXPECT_LE(a.live_from, a.live_until);
      EXPECT_LT(a.tile, options.tile_count);
      // No lower candidate (the base or an aligned end of an earlier allocation) was free.
      const auto& earlier = by_tile[a.tile];
      auto conflicts = [&](std::uint64_t at) {
        return std::any_of(earlier.begin(), earlier.end(), [&](const Allocation* b) {
          return lifetimes_overlap(a.live_from, a.live_until, b->live_from, b->live_until) &&
                 at < std::uint64_t{b->address} + b->size && b->address < at + a.size;
        });
      };
      EXPECT_FALSE(conflicts(a.address));
      if (a.address > base) {
        EXPECT_TRUE(conflicts(base));
      }
      for (const Allocation* b : earlier) {
        std::uint64_t candidate = (std::uint64_t{b->address} + b->size + 15) / 16 * 16;
        if (candidate >= base && candidate < a.address) {
          EXPECT_TRUE(conflicts(candidate));
        }
      }
      by_tile[a.tile].push_back(&a);
    }
    // Allocations on one tile that are live at the same time never share bytes.
    for (const auto& [tile, list] : by_tile) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = i + 1; j < list.size(); ++j) {
          const Allocation& p = *list[i];
          const Allocation& q = *list[j];
          if (!lifetimes_overlap(p.live_from, p.live_until, q.live_from, q.live_until)) continue;
          EXPECT_TRUE(p.address + p.size <= q.address || q.address + q.size <= p.address)
              << "tile " << tile << " tensors " << p.tensor << " and " << q.tensor;
        }
      }
    }
    // peak_sram, recounted.
    std::map<std::uint16_t, std::uint32_t> peaks;
    for (const Allocation& a : allocations) {
      std::uint32_t end = a.address + a.size - 0x50000;
      peaks[a.tile] = std::max(peaks[a.tile], end);
    }
    EXPECT_EQ(schedule.peak_sram, peaks);
  }
  EXPECT_GT(compiled, 400U);
  EXPECT_GT(staged, 1000U);
}

TEST(AllocationIndexTest, FindsByTensorAndTileInAllocationOrder) {
  const std::vector<Allocation> allocations = {
      {1, 0, 0x58000, 16, 0, 1, Home{}},
      {0, 0, 0x58010, 16, 0, 1, Home{}},
      {1, 2, 0x50000, 16, 0, 1, ExchangeStaging{0}},
      {1, 0, 0x50000, 16, 2, 3, ExchangeStaging{2}},
  };
  AllocationIndex index(allocations);
  EXPECT_EQ(std::vector<std::size_t>(index.find(1, 0).begin(), index.find(1, 0).end()),
            (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(index.find(1, 1).empty());
  EXPECT_TRUE(index.find(7, 0).empty());
  const Allocation* staging =
      index.first(1, 0, [](const Allocation& a) { return std::holds_alternative<ExchangeStaging>(a.kind); });
  ASSERT_NE(staging, nullptr);
  EXPECT_EQ(staging, &allocations[3]);
}

}  // namespace

namespace {

// Many allocations on a few tiles, with random sizes, lifetimes and alignments, checked one by
// one against the restart scan (this also exercises the chunk shortcuts and many chunks a tile).
TEST(MemoryPlannerProperties, FirstFitMatchesTheRestartScan) {
  std::mt19937 rng(7);
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 12; ++round) {
    TileMemoryMap tiles;
    std::vector<Allocation> placed;
    const std::size_t phases = round % 3 == 0 ? 1 : uniform(2, 400);
    const std::uint32_t base = static_cast<std::uint32_t>(uniform(0, 64));
    for (int i = 0; i < 1500; ++i) {
      const std::uint16_t tile = static_cast<std::uint16_t>(uniform(0, 2));
      const std::uint32_t size = static_cast<std::uint32_t>(round % 4 == 1 ? uniform(0, 3) * 16 : uniform(0, 200));
      const std::uint32_t alignment = std::uint32_t{1} << uniform(0, round % 2 == 0 ? 4 : 8);
      // Some rounds place in phase order, as the planner places staging buffers.
      std::size_t from = round % 4 == 3 ? static_cast<std::size_t>(i) * phases / 1500 + uniform(0, 1) : uniform(0, phases - 1);
      std::size_t until = from + uniform(0, round % 3 == 2 ? phases : 4);
      // The restart scan.
      std::uint64_t cursor = base;
      while (true) {
        auto hit = std::find_if(placed.begin(), placed.end(), [&](const Allocation& a) {
          return a.tile == tile && lifetimes_overlap(a.live_from, a.live_until, from, until) &&
                 cursor < std::uint64_t{a.address} + a.size && a.address < cursor + size;
        });
        if (hit == placed.end()) break;
        cursor = (std::uint64_t{hit->address} + hit->size + alignment - 1) / alignment * alignment;
      }
      ASSERT_EQ(tiles.first_fit(tile, size, from, until, alignment, base), cursor) << round << " " << i;
      Allocation allocation{0, tile, static_cast<std::uint32_t>(cursor), size, from, until, Home{}};
      placed.push_back(allocation);
      tiles.insert(allocation);
    }
  }
}

}  // namespace

namespace {

// Thousands of allocations on one tile, in the patterns the planner meets (a stack of data
// live from the start under short-lived data reusing low addresses, long chains all live at
// once) and at random, against a plain sweep over the tile's allocations in address order.
// One map serves every round: a cleared tile hands its storage to the next.
TEST(MemoryPlannerProperties, FirstFitMatchesASweepOnCrowdedTiles) {
  std::mt19937 rng(1472);
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  struct Item {
    std::uint32_t address, end;
    std::size_t from, until;
  };
  TileMemoryMap tiles;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const auto tile = static_cast<std::uint16_t>(round % 3);
    const std::uint32_t base = round == 5 ? 0xfff00000 : 0x58000;
    std::vector<Item> by_address;
    for (std::size_t i = 0; i < 2500; ++i) {
      std::uint32_t size = static_cast<std::uint32_t>(uniform(1, 90) * 16);
      std::uint32_t alignment = 16;
      std::size_t from = 0;
      std::size_t until = 0;
      const std::size_t now = i / 3;
      switch (round) {
        case 0:  // a fan-out: long-lived weights, short-lived products and sums
        case 5:
          from = i % 3 == 0 ? 0 : now;
          until = i % 3 == 0 ? now + 1 : now + uniform(0, 3);
          break;
        case 1:  // a chain whose links all stay live
          from = i;
          until = 5000;
          break;
        case 2:  // random lifetimes, sizes and alignments, now and then empty or inverted
          size = static_cast<std::uint32_t>(uniform(0, 300));
          alignment = std::uint32_t{1} << uniform(0, 8);
          from = uniform(0, 300);
          until = uniform(0, 12) == 0 ? from - std::min<std::size_t>(from, 2) : from + uniform(0, 40);
          break;
        default:  // phase by phase, as staging buffers arrive
          from = now / 4;
          until = from + uniform(0, 2);
          break;
      }
      std::uint64_t cursor = base;
      for (const Item& item : by_address) {
        if (item.address >= cursor + size) break;
        if (item.end > cursor && lifetimes_overlap(item.from, item.until, from, until)) {
          cursor = (std::uint64_t{item.end} + alignment - 1) / alignment * alignment;
        }
      }
      if (cursor + size > 0xffffffffULL) {
        EXPECT_EQ(memory_error([&] { tiles.first_fit(tile, size, from, until, alignment, base); }),
                  "SRAM allocation failed: address overflow");
        continue;
      }
      ASSERT_EQ(tiles.first_fit(tile, size, from, until, alignment, base), cursor) << i;
      const auto address = static_cast<std::uint32_t>(cursor);
      tiles.insert(Allocation{0, tile, address, size, from, until, Home{}});
      const Item item{address, address + size, from, until};
      by_address.insert(std::upper_bound(by_address.begin(), by_address.end(), item,
                                         [](const Item& a, const Item& b) { return a.address < b.address; }),
                        item);
    }
    // The other tiles were cleared: nothing of this round shows there.
    EXPECT_EQ(tiles.first_fit(static_cast<std::uint16_t>((round + 1) % 3), 16, 0, 5000, 16, 0x58000), 0x58000U);
    tiles.clear(tile);
    EXPECT_EQ(tiles.first_fit(tile, 16, 0, 5000, 16, 0x58000), 0x58000U);
  }
}

TEST(MemoryPlanner, PhasesBeyond32Bits) {
  constexpr std::size_t kBeyond = std::size_t{1} << 32;
  TileMemoryMap tiles;
  tiles.insert(Allocation{0, 0, 0x100, 64, 5, kBeyond - 1, Home{}});
  // A lifetime starting past every placed phase meets nothing; one ending past them reaches all.
  EXPECT_EQ(tiles.first_fit(0, 64, kBeyond, kBeyond + 1, 16, 0x100), 0x100U);
  EXPECT_EQ(tiles.first_fit(0, 64, 7, kBeyond + 9, 16, 0x100), 0x140U);
  for (const Allocation& beyond : {Allocation{0, 0, 0x200, 64, kBeyond, kBeyond, Home{}},
                                   Allocation{0, 1, 0x200, 64, 0, kBeyond, Home{}}}) {
    try {
      tiles.insert(beyond);
      ADD_FAILURE() << "accepted phase " << beyond.live_until;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "phase index beyond 32 bits");
    }
  }
  // The refused insertions left the map as it was.
  EXPECT_EQ(tiles.first_fit(0, 64, 0, 4, 16, 0x100), 0x100U);
  EXPECT_EQ(tiles.first_fit(0, 64, 0, 5, 16, 0x100), 0x140U);
}

}  // namespace
