/*
 * Tests for compile and its helpers: option validation, how layouts pick tile counts and sharding,
 * worker counts and command roles, exchange transfers, SRAM allocation and peak accounting,
 * transfer validation, and the log events compile emits. compile_error and single_gelu turn a
 * graph into an error string, with "" meaning success. The CompileEvents fixture captures each
 * JSON log record so the tests can check both field values and field order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ipu-compiler/compile.hpp"
#include "ipu-platform/log.hpp"
#include "testing/quiet_logs.hpp"

namespace {

using namespace ipu::compiler;
namespace log = ipu::platform::log;

// Only CompileError is caught. Any other exception escapes and fails the calling test.
std::string compile_error(const Graph& graph, const CompilerOptions& options) {
  try {
    compile(graph, options);
  } catch (const CompileError& error) {
    return error.message();
  }
  return "";
}

// Builds an input x of the given shape feeding one gelu op g that is marked as the output, which
// gives 2 tensors and 1 operation.
Graph single_gelu(Shape shape) {
  Graph graph;
  graph.mark_output(graph.gelu("g", graph.input("x", std::move(shape))));
  return graph;
}

// Each case changes one or more fields of default-constructed options. valid means compile returns
// without error. The cases show the defaults: an exchange region starting at 0x50000 and a data
// region starting at 0x58000.
TEST(CompileOptions, Boundaries) {
  struct Case {
    std::string label;
    std::function<void(CompilerOptions&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"defaults", [](CompilerOptions&) {}, true},
      {"tile count 0", [](CompilerOptions& o) { o.tile_count = 0; }, false},
      {"exchange base below 0x50000", [](CompilerOptions& o) { o.exchange_base = 0x4fff0; }, false},
      {"exchange limit 0x58004", [](CompilerOptions& o) { o.exchange_limit = 0x58004; }, false},
      {"empty exchange region", [](CompilerOptions& o) { o.exchange_base = 0x58000; }, false},
      {"exchange region past data base", [](CompilerOptions& o) { o.data_base = 0x57ff0; }, false},
      {"data base equals data limit", [](CompilerOptions& o) { o.data_limit = 0x58000; }, false},
      {"data limit below data base", [](CompilerOptions& o) { o.data_limit = 0x50000; }, false},
      {"gap between regions", [](CompilerOptions& o) { o.exchange_limit = 0x54000; }, true},
      {"no upper bound on data limit", [](CompilerOptions& o) { o.data_limit = 0xffffffff; }, true},
      {"smallest regions", [](CompilerOptions& o) {
         o.exchange_limit = 0x50001;
         o.data_base = 0x50001;
         o.data_limit = 0x50002;
       },
       true},
      {"every tile", [](CompilerOptions& o) { o.tile_count = 1472; }, true},
  };
  // Every case compiles the same graph: 4 F32 elements, which is 16 bytes.
  Graph graph = single_gelu({4});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    CompilerOptions options;
    test.change(options);
    // Bases of 0x50001 still pass option validation, so odd region bounds are accepted. This case
    // fails only at allocation time.
    if (test.label == "smallest regions") {
      // Valid options, but a 16-byte share cannot fit a one-byte region.
      EXPECT_EQ(compile_error(graph, options), "SRAM allocation failed: tile 0 exceeds data limit allocating x");
      continue;
    }
    EXPECT_EQ(compile_error(graph, options), test.valid ? "" : "invalid graph: invalid compiler options");
  }
}

// Graph checks run before option checks. With tile_count 0, a graph with no outputs and a
// zero-sized tensor both report their graph error, and only the well-formed {2} graph reaches the
// options error.
TEST(CompileOptions, GraphErrorsComeFirst) {
  CompilerOptions options;
  options.tile_count = 0;
  EXPECT_EQ(compile_error(Graph{}, options), "invalid graph: graph has no outputs");
  EXPECT_EQ(compile_error(single_gelu({0}), options), "invalid graph: invalid tensor x");
  EXPECT_EQ(compile_error(single_gelu({2}), options), "invalid graph: invalid compiler options");
}

// The expected tile count is the number of started KiB, capped by tile_count and at 64. {257} F32
// is 1028 bytes, so 2 tiles. {16385} would need 65 and is capped at 64. {1472 * 256} is exactly
// 1472 KiB, so 1472 tiles. The 2^80-element shape still gives the full 1472.
TEST(Layouts, TilesByStartedKibibyte) {
  struct Case {
    Shape shape;
    std::uint16_t tile_count;
    std::size_t tiles;
  };
  const std::vector<Case> cases = {
      {{1}, 64, 1},           {{256}, 64, 1},          {{16, 16}, 64, 1},   {{257}, 64, 2},
      {{512}, 64, 2},         {{513}, 64, 3},          {{16384}, 64, 64},   {{16385}, 64, 64},
      {{128, 128, 4}, 64, 64}, {{257}, 1, 1},          {{16384}, 1472, 64}, {{1472 * 256}, 1472, 1472},
      {{std::size_t{1} << 40, std::size_t{1} << 40}, 1472, 1472},
  };
  for (const Case& test : cases) {
    // Id 3 and F32, so each element is 4 bytes.
    Tensor tensor{3, "t", DType::F32, test.shape, TensorKind::Input, std::nullopt};
    Layout layout = choose_layout(tensor, test.tile_count);
    SCOPED_TRACE(tensor.elements());
    ASSERT_EQ(layout.tiles.size(), test.tiles);
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) EXPECT_EQ(layout.tiles[i], i);
    EXPECT_EQ(layout.tensor, 3U);
    EXPECT_EQ(layout.alignment, 16U);
  }
}

// Rank decides the sharding: rank 1 is Replicated, rank 2 is Columns for a weight and Rows
// otherwise, and rank 3 or more is Heads for any kind.
TEST(Layouts, ShardingByKindAndRank) {
  struct Case {
    TensorKind kind;
    Shape shape;
    Sharding sharding;
  };
  const std::vector<Case> cases = {
      {TensorKind::Weight, {4, 4}, Sharding::Columns},          {TensorKind::Input, {4, 4}, Sharding::Rows},
      {TensorKind::Intermediate, {4, 4}, Sharding::Rows},       {TensorKind::Output, {4, 4}, Sharding::Rows},
      {TensorKind::Weight, {2, 2, 2}, Sharding::Heads},         {TensorKind::Input, {2, 2, 2, 2}, Sharding::Heads},
      {TensorKind::Weight, {4}, Sharding::Replicated},          {TensorKind::Intermediate, {4}, Sharding::Replicated},
  };
  for (const Case& test : cases) {
    Tensor tensor{0, "t", DType::F32, test.shape, test.kind, std::nullopt};
    EXPECT_EQ(choose_layout(tensor, 64).sharding, test.sharding) << test.shape.size();
  }
}

// The expected values are the tensor's bytes divided by its tile count. {257} is 1028 bytes over 2
// tiles, giving 514. {1000, 1000} is 4,000,000 bytes over 64 tiles, giving 62500. {1000, 1001}
// over 7 tiles gives 572000.
TEST(Layouts, LocalBytesRoundUp) {
  Tensor tensor{0, "t", DType::F32, {257}, TensorKind::Input, std::nullopt};
  EXPECT_EQ(local_bytes(tensor, choose_layout(tensor, 64)), 514U);
  tensor.shape = {1000, 1000};
  EXPECT_EQ(local_bytes(tensor, choose_layout(tensor, 64)), 62500U);
  tensor.shape = {1000, 1001};
  EXPECT_EQ(local_bytes(tensor, choose_layout(tensor, 7)), 572000U);
}

TEST(Compile, WorkerCountsAndRoles) {
  // Each pair is an element count and its expected workers. 95 elements give 1 and 96 give 6, so
  // the switch happens between 95 and 96.
  for (auto [elements, workers] : {std::pair<std::size_t, int>{95, 1}, {96, 6}, {1, 1}, {100000, 6}}) {
    Graph graph = single_gelu({elements});
    Schedule schedule = compile(graph, CompilerOptions{});
    const auto& phase = std::get<ComputePhase>(schedule.phases.back());
    ASSERT_FALSE(phase.commands.empty());
    for (std::size_t i = 0; i < phase.commands.size(); ++i) {
      const SpecializationKey& key = phase.commands[i].specialization;
      EXPECT_EQ(key.worker_count, workers);
      EXPECT_EQ(key.operation, "gelu");
      // The specialization shape is the whole tensor's shape, not the share held by one tile.
      // Every command of the phase carries the same shape.
      EXPECT_EQ(key.shape, Shape{elements});
      EXPECT_EQ(key.alignment, 16U);
      EXPECT_EQ(key.role, i + 1 == phase.commands.size() ? "tail" : "body");
    }
  }
  // Both shapes are rank 2 and sit either side of the same boundary: 5 × 19 = 95 gives 1 worker
  // and 4 × 24 = 96 gives 6.
  EXPECT_EQ(worker_count(Tensor{0, "t", DType::F32, {5, 19}, TensorKind::Input, {}}), 1);
  EXPECT_EQ(worker_count(Tensor{0, "t", DType::F32, {4, 24}, TensorKind::Input, {}}), 6);
}

TEST(Compile, OperationNames) {
  const std::vector<std::pair<OpKind, std::string>> names = {
      {op::MatMul{}, "matmul"},        {op::Add{}, "add"},         {op::Mul{}, "mul"},
      {op::Reshape{{1}}, "reshape"},   {op::Transpose{{0}}, "transpose"}, {op::LayerNorm{1.0F}, "layer_norm"},
      {op::Softmax{0}, "softmax"},     {op::Gelu{}, "gelu"},
  };
  // Each op alternative maps to one lowercase name, whatever parameters it carries.
  for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);
}

// An input over 3 tiles feeding an output over 8: tiles 3..7 each receive the share of tile
// (i mod 3); the weight covers every output tile and only differs in sharding, so it moves nothing.
TEST(Compile, TransfersFromThreeTilesToEight) {
  Graph graph;
  TensorId a = graph.input("a", {4, 192});    // 3 KiB: tiles 0..2, Rows
  TensorId w = graph.weight("w", {192, 512});  // 384 KiB: tiles 0..63, Columns
  TensorId out = graph.matmul("mm", a, w);     // 8 KiB: tiles 0..7, Rows
  graph.mark_output(out);
  Schedule schedule = compile(graph, CompilerOptions{});

  // One exchange phase moves a to the output's tiles, then one compute phase runs the matmul.
  ASSERT_EQ(schedule.phases.size(), 2U);
  const auto& exchange = std::get<ExchangePhase>(schedule.phases[0]);
  // Fields are source tile, destination tile, tensor and bytes. 1024 bytes is a's per-tile share
  // (3072 / 3). Destination tile i reads from tile i mod 3, so tiles 6 and 7 read from 0 and 1.
  // Tiles 0..2 already hold a, so they get nothing.
  const std::vector<Transfer> expected = {
      {0, 3, a, 1024}, {1, 4, a, 1024}, {2, 5, a, 1024}, {0, 6, a, 1024}, {1, 7, a, 1024}};
  EXPECT_EQ(exchange.transfers, expected);

  const auto& compute = std::get<ComputePhase>(schedule.phases[1]);
  // op is the index of the matmul in graph.ops, and 0 is the first op.
  EXPECT_EQ(compute.op, 0U);
  ASSERT_EQ(compute.commands.size(), 8U);
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    const KernelCommand& command = compute.commands[tile];
    EXPECT_EQ(command.tile, tile);
    EXPECT_EQ(command.output, out);
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{a, w}));
    EXPECT_EQ(command.specialization.operation, "matmul");
    EXPECT_EQ(command.specialization.shape, (Shape{4, 512}));
    EXPECT_EQ(command.specialization.role, tile == 7 ? "tail" : "body");
  }

  EXPECT_EQ(schedule.tile_count, 64);
  ASSERT_EQ(schedule.layouts.size(), 3U);
  EXPECT_EQ(schedule.layouts[w].sharding, Sharding::Columns);
  EXPECT_EQ(schedule.layouts[out].tiles.size(), 8U);

  // Homes in tensor then tile order, then the staging buffers of phase 0 in transfer order.
  ASSERT_EQ(schedule.allocations.size(), 3U + 64U + 8U + 5U);
  const Allocation& first_home = schedule.allocations[0];
  // Fields in order: tensor, tile, address, size, live_from, live_until, kind. a's first home sits
  // at the data base 0x58000.
  EXPECT_EQ(first_home, (Allocation{a, 0, 0x58000, 1024, 0, 1, Home{}}));
  const Allocation& out_home = schedule.allocations[3 + 64];
  EXPECT_EQ(out_home.tensor, out);
  EXPECT_EQ(out_home.live_from, 1U);
  EXPECT_EQ(out_home.live_until, 2U);
  for (std::size_t i = 0; i < 5; ++i) {
    const Allocation& staging = schedule.allocations[3 + 64 + 8 + i];
    // The five staging buffers are on destination tiles 3..7. Each is 1024 bytes at the exchange
    // base 0x50000 and tagged with phase 0.
    EXPECT_EQ(staging, (Allocation{a, static_cast<std::uint16_t>(3 + i), 0x50000, 1024, 0, 1, ExchangeStaging{0}}));
  }
  // Tile 0 holds a, w and out; tile 3 also holds a staging buffer at the exchange base.
  EXPECT_EQ(schedule.peak_sram.size(), 64U);
  // Peak is the highest end address minus the exchange base. 0x8000 is the gap from 0x50000 to
  // 0x58000. w's share is 384 KiB / 64 = 6144 bytes. On tile 3 the staging buffer lies below
  // 0x58000, so it adds nothing beyond the homes of w and out.
  EXPECT_EQ(schedule.peak_sram.at(0), 0x8000U + 1024 + 6144 + 1024);
  EXPECT_EQ(schedule.peak_sram.at(3), 0x8000U + 6144 + 1024);
  EXPECT_EQ(schedule.peak_sram.at(63), 0x8000U + 6144);
}

// x, w, y and the add's output each take 16 KiB over 16 tiles. The layouts differ only in
// sharding, so no exchange phase is planned and both phases are compute.
TEST(Compile, SameLayoutOrShardingOnlyMovesNothing) {
  Graph graph;
  TensorId x = graph.input("x", {64, 64});   // 16 KiB, Rows
  TensorId w = graph.weight("w", {64, 64});  // 16 KiB, Columns
  TensorId y = graph.matmul("mm", x, w);
  graph.mark_output(graph.add("s", y, x));
  Schedule schedule = compile(graph, CompilerOptions{});
  ASSERT_EQ(schedule.phases.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<ComputePhase>(schedule.phases[0]));
  EXPECT_TRUE(std::holds_alternative<ComputePhase>(schedule.phases[1]));
}

// With a single tile, every tensor lives on tile 0. There are no transfers and no staging buffers,
// so there is one compute phase per op and one home allocation per tensor.
TEST(Compile, OneTileHasNoExchanges) {
  Graph graph;
  TensorId x = graph.input("x", {32, 64});
  TensorId wq = graph.weight("wq", {64, 64});
  TensorId n = graph.layer_norm("norm", x, 1e-5F);
  TensorId q = graph.matmul("q", n, wq);
  TensorId t = graph.transpose("t", q, {1, 0});
  TensorId s = graph.softmax("s", graph.matmul("scores", q, t), 1);
  graph.mark_output(graph.gelu("g", s));
  CompilerOptions options;
  options.tile_count = 1;
  Schedule schedule = compile(graph, options);
  ASSERT_EQ(schedule.phases.size(), graph.ops.size());
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op, p);
    ASSERT_EQ(compute->commands.size(), 1U);
    EXPECT_EQ(compute->commands[0].tile, 0);
    // A phase's last command is tagged "tail", and each phase here has only one command.
    EXPECT_EQ(compute->commands[0].specialization.role, "tail");
  }
  for (const Layout& layout : schedule.layouts) EXPECT_EQ(layout.tiles, std::vector<std::uint16_t>{0});
  EXPECT_EQ(schedule.peak_sram.size(), 1U);
  EXPECT_EQ(schedule.allocations.size(), graph.tensors.size());
}

TEST(Compile, PeakMeasuresFromTheLowerBase) {
  // The default peak is 0x58020 - 0x50000 = 0x8020.
  Schedule schedule = compile(single_gelu({4}), CompilerOptions{});
  // x at 0x58000 (16 bytes, phase 0) and g beside it (they overlap in phase 0).
  EXPECT_EQ(schedule.allocations[0].address, 0x58000U);
  // x and g are both live in phase 0, so g is placed at 0x58010, right after x's 16 bytes.
  EXPECT_EQ(schedule.allocations[1].address, 0x58010U);
  EXPECT_EQ(schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x8020}}));

  CompilerOptions options;
  options.exchange_base = 0x54000;
  schedule = compile(single_gelu({4}), options);
  // Raising the exchange base to 0x54000 shrinks the measured peak to 0x58020 - 0x54000 = 0x4020.
  EXPECT_EQ(schedule.peak_sram.at(0), 0x4020U);
}

TEST(Compile, OversizedSharesAreRefusedNotTruncated) {
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  one_tile.data_limit = 0xffffffff;
  // 0xfffffff8 bytes would align to 2^32 and wrap to 0 in 32 bits.
  Graph graph;
  // 0x3ffffffe F32 elements is 0xfffffff8 bytes on one tile.
  graph.mark_output(graph.input("big", {0x3ffffffe}));
  EXPECT_EQ(compile_error(graph, one_tile), "SRAM allocation failed: tile 0 exceeds data limit allocating big");
  Graph huge;
  // 2^80 elements over the default 64 tiles still leaves each share far past the data limit, so
  // the error names tile 0.
  huge.mark_output(huge.input("huge", {std::size_t{1} << 40, std::size_t{1} << 40}));
  EXPECT_EQ(compile_error(huge, CompilerOptions{}), "SRAM allocation failed: tile 0 exceeds data limit allocating huge");
}

// compile is given the graph and must leave it equal to a copy taken beforehand.
TEST(Compile, NeverChangesTheGraph) {
  Graph graph = single_gelu({300});
  const Graph before = graph;
  compile(graph, CompilerOptions{});
  EXPECT_EQ(graph, before);
}

TEST(ValidateTransfers, RefusesSelfEmptyAndRepeatedTargets) {
  struct Case {
    std::vector<Transfer> transfers;
    std::string error;
  };
  // Transfer fields are source tile, destination tile, tensor and bytes. Refused: sending to
  // yourself, sending zero bytes, and two sends of the same tensor to the same destination tile.
  // Allowed: one source sending to several tiles, and different tensors going to one tile.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{0, 1, 0, 64}, {0, 2, 0, 64}, {1, 0, 1, 32}}, ""},
      {{{0, 1, 0, 64}, {2, 1, 1, 64}}, ""},
      {{{3, 3, 0, 64}}, "invalid exchange transfer"},
      {{{0, 1, 0, 0}}, "invalid exchange transfer"},
      {{{0, 1, 0, 64}, {2, 1, 0, 8}}, "multiple sends target one tensor region in an epoch"},
      // The first failure in list order wins.
      {{{0, 1, 0, 64}, {2, 1, 0, 8}, {4, 4, 0, 8}}, "multiple sends target one tensor region in an epoch"},
      {{{0, 1, 0, 64}, {4, 4, 0, 8}, {2, 1, 0, 8}}, "invalid exchange transfer"},
  };
  for (const Case& test : cases) {
    std::string error;
    try {
      validate_transfers(test.transfers);
    } catch (const CompileError& e) {
      EXPECT_EQ(e.kind(), CompileError::Kind::Graph);
      // detail() holds the text without the "invalid graph: " prefix that message() adds.
      error = e.detail();
    }
    EXPECT_EQ(error, test.error);
  }
}

// Installs a JSON log writer that keeps debug records from the ipu_compiler target. TearDown goes
// back to info-level logging so later tests are not flooded.
class CompileEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config config;
    config.json = true;
    config.filter = *log::Filter::parse("ipu_compiler=debug");
    config.writer = [this](std::string_view record) {
      records.push_back(nlohmann::json::parse(record));
      // nlohmann::json sorts object keys, but ordered_json keeps them as written. The dumped
      // fields therefore record the order in which the logger emitted them.
      fields.push_back(nlohmann::ordered_json::parse(record)["fields"].dump());
    };
    log::install(std::move(config));
  }
  void TearDown() override { testing_support::quiet_logs("info"); }
  std::vector<nlohmann::json> records;
  std::vector<std::string> fields;  // each record's fields as written, in their order
};

TEST_F(CompileEvents, StartPeakAndCompletion) {
  compile(single_gelu({4}), CompilerOptions{});
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["fields"],
            (nlohmann::json{{"message", "compiling graph"}, {"operations", 1}, {"tensors", 2}, {"tiles", 64}}));
  EXPECT_EQ(records[1]["level"], "DEBUG");
  // 0x8020 is 32800, the same peak found in PeakMeasuresFromTheLowerBase.
  EXPECT_EQ(records[1]["fields"], (nlohmann::json{{"message", "planned tile SRAM"}, {"peak_bytes", 0x8020}}));
  EXPECT_EQ(records[2]["level"], "INFO");
  EXPECT_EQ(records[2]["fields"], (nlohmann::json{{"message", "graph compilation completed"},
                                                  {"phases", 1},
                                                  {"allocations", 2},
                                                  {"peak_bytes", 0x8020}}));
  // These strings check the emitted field order, such as message first and phases before
  // allocations. The json comparisons above check only the values.
  EXPECT_EQ(fields, (std::vector<std::string>{
                        R"({"message":"compiling graph","operations":1,"tensors":2,"tiles":64})",
                        R"({"message":"planned tile SRAM","peak_bytes":32800})",
                        R"({"message":"graph compilation completed","phases":1,"allocations":2,"peak_bytes":32800})",
                    }));
}

TEST_F(CompileEvents, StartIsLoggedBeforeAnyCheck) {
  // The start event is logged before validation, so an empty graph still produces one record
  // reporting 0 operations.
  EXPECT_THROW(compile(Graph{}, CompilerOptions{}), CompileError);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["fields"]["message"], "compiling graph");
  EXPECT_EQ(records[0]["fields"]["operations"], 0);
}

}  // namespace
