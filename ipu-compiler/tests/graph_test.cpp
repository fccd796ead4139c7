/*
 * Tests the graph builders, graph validation and the formatting of CompileError. Each builder case
 * gets a fresh Fixture of nine tensors, copies its graph and runs one builder on the copy. On
 * success it checks the single new op and tensor. On failure it checks the thrown error and that
 * the copy still equals the fixture graph. Each validate case builds a graph, sometimes writes bad
 * values into its fields directly, and checks that validate names the expected first failure and
 * leaves the graph unchanged. The last tests cover error kinds, message prefixes, the debug form
 * and how exchange errors are wrapped.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "ipu-compiler/error.hpp"
#include "ipu-compiler/graph.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::compiler;
using testing_support::error_of;

// Operands every builder case may use, at fixed ids.
struct Fixture {
  // Tensors get ids in creation order, so the constructor's order fixes a=0 through w481=8;
  // ShapesAndErrors asserts the count is exactly nine.
  Graph graph;
  // a and b share {2, 3}, so they add; c {3, 2} is a's matmul partner; m {32, 64} cannot multiply
  // by itself; r3 and v give rank 3 and rank 1; w48 and w84 both hold 32 elements but differ in
  // shape; w481 is w48 with a trailing axis of 1.
  TensorId a, b, c, m, r3, v, w48, w84, w481;
  Fixture() {
    a = graph.input("a", {2, 3});
    b = graph.input("b", {2, 3});
    // c is made with weight rather than input, so the cases also show that weights act as builder
    // operands.
    c = graph.weight("c", {3, 2});
    m = graph.input("m", {32, 64});
    r3 = graph.input("r3", {2, 3, 4});
    v = graph.input("v", {5});
    w48 = graph.input("w48", {4, 8});
    w84 = graph.input("w84", {8, 4});
    w481 = graph.input("w481", {4, 8, 1});
  }
};

// A case succeeds when shape is set; error is compared only when shape is empty.
struct BuilderCase {
  std::string label;
  // build gets the copied graph rather than fixture.graph, so that a failing builder can be
  // compared against the untouched fixture.
  std::function<TensorId(Graph&, const Fixture&)> build;
  std::optional<Shape> shape;  // expected output shape on success
  std::string error;           // expected detail on failure
};

// Builder rules traced here: shapes must match exactly for binary ops (equal element counts, as in
// w48 and w84, or an extra axis of 1 are refused); matmul needs two rank-2 operands with inner
// sizes equal, e.g. [2, 3] x [3, 2] gives [2, 2]; a transpose permutation must list each axis
// once; the softmax axis must be below the rank.
TEST(GraphBuilders, ShapesAndErrors) {
  // Every lambda that names unknown captures by reference; the softmax case instead uses
  // ~TensorId{0}, the largest id, to show that ids far past the end are refused too.
  const TensorId unknown = 9;  // the fixture holds ids 0 to 8
  const std::vector<BuilderCase> cases = {
      {"add", [](Graph& g, const Fixture& f) { return g.add("s", f.a, f.b); }, Shape{2, 3}, ""},
      {"add differing", [](Graph& g, const Fixture& f) { return g.add("s", f.a, f.c); }, {}, "s: binary shapes differ"},
      {"binary same count", [](Graph& g, const Fixture& f) { return g.binary("s", op::Mul{}, f.w48, f.w84); }, {},
       "s: binary shapes differ"},
      {"binary extra axis", [](Graph& g, const Fixture& f) { return g.binary("s", op::Add{}, f.w48, f.w481); }, {},
       "s: binary shapes differ"},
      {"matmul", [](Graph& g, const Fixture& f) { return g.matmul("q", f.a, f.c); }, Shape{2, 2}, ""},
      {"matmul mismatch", [](Graph& g, const Fixture& f) { return g.matmul("q", f.m, f.m); }, {},
       "q: incompatible matmul [32, 64] x [32, 64]"},
      {"matmul rank 3", [](Graph& g, const Fixture& f) { return g.matmul("q", f.r3, f.c); }, {},
       "q: incompatible matmul [2, 3, 4] x [3, 2]"},
      {"matmul rank 1", [](Graph& g, const Fixture& f) { return g.matmul("q", f.a, f.v); }, {},
       "q: incompatible matmul [2, 3] x [5]"},
      {"transpose swap", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {1, 0}); }, Shape{3, 2}, ""},
      {"transpose identity", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 1}); }, Shape{2, 3},
       ""},
      {"transpose rank 3", [](Graph& g, const Fixture& f) { return g.transpose("t", f.r3, {2, 0, 1}); },
       Shape{4, 2, 3}, ""},
      {"transpose repeat", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 0}); }, {},
       "t: invalid transpose permutation"},
      {"transpose short", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {1}); }, {},
       "t: invalid transpose permutation"},
      {"transpose out of range", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 2}); }, {},
       "t: invalid transpose permutation"},
      {"transpose long", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 1, 2}); }, {},
       "t: invalid transpose permutation"},
      {"softmax last axis", [](Graph& g, const Fixture& f) { return g.softmax("sm", f.a, 1); }, Shape{2, 3}, ""},
      {"softmax rank 1", [](Graph& g, const Fixture& f) { return g.softmax("sm", f.v, 0); }, Shape{5}, ""},
      {"softmax axis = rank", [](Graph& g, const Fixture& f) { return g.softmax("sm", f.a, 2); }, {},
       "sm: softmax axis out of range"},
      {"layer norm", [](Graph& g, const Fixture& f) { return g.layer_norm("ln", f.r3, -1.0F); }, Shape{2, 3, 4}, ""},
      {"gelu", [](Graph& g, const Fixture& f) { return g.gelu("ge", f.v); }, Shape{5}, ""},
      {"op reshape", [](Graph& g, const Fixture& f) { return g.op("rs", op::Reshape{{6}}, {f.a}, {6}); }, Shape{6},
       ""},
      {"op unknown", [&](Graph& g, const Fixture& f) { return g.op("o", op::Mul{}, {f.a, unknown}, {2, 3}); }, {},
       "o: unknown input"},
      {"add unknown", [&](Graph& g, const Fixture& f) { return g.add("s", unknown, f.a); }, {}, "s: unknown input"},
      {"binary unknown", [&](Graph& g, const Fixture& f) { return g.binary("s", op::Add{}, f.a, unknown); }, {},
       "s: unknown input"},
      {"matmul unknown", [&](Graph& g, const Fixture& f) { return g.matmul("q", f.a, unknown); }, {},
       "q: unknown input"},
      {"transpose unknown", [&](Graph& g, const Fixture&) { return g.transpose("t", unknown, {}); }, {},
       "t: unknown input"},
      {"layer norm unknown", [&](Graph& g, const Fixture&) { return g.layer_norm("ln", unknown, 1.0F); }, {},
       "ln: unknown input"},
      {"softmax unknown", [](Graph& g, const Fixture&) { return g.softmax("sm", ~TensorId{0}, 0); }, {},
       "sm: unknown input"},
      {"gelu unknown", [&](Graph& g, const Fixture&) { return g.gelu("ge", unknown); }, {}, "ge: unknown input"},
  };
  // Each case runs on its own fixture and copy, so no case sees tensors or ops left by another.
  for (const BuilderCase& test : cases) {
    SCOPED_TRACE(test.label);
    Fixture fixture;
    // Keeps unknown out of range if the fixture ever gains tensors.
    ASSERT_EQ(fixture.graph.tensors.size(), unknown);
    // Builders run on this copy; fixture.graph stays as the reference for the no-change check on
    // failure.
    Graph graph = fixture.graph;
    if (test.shape) {
      TensorId out = test.build(graph, fixture);
      // Exactly one tensor and one op are added; the fixture has no ops, so the new op must get id
      // 0 and be the producer of the new tensor.
      ASSERT_EQ(graph.tensors.size(), fixture.graph.tensors.size() + 1);
      ASSERT_EQ(graph.ops.size(), 1U);
      const Op& op = graph.ops.back();
      const Tensor& tensor = graph.tensors.back();
      EXPECT_EQ(out, tensor.id);
      EXPECT_EQ(op.output, out);
      EXPECT_EQ(op.id, 0U);
      EXPECT_EQ(tensor.shape, *test.shape);
      // The output tensor takes the op's name, e.g. "s" for add.
      EXPECT_EQ(tensor.name, op.name);
      EXPECT_EQ(tensor.kind, TensorKind::Intermediate);
      EXPECT_EQ(tensor.producer, std::optional<OpId>(0));
      // The result must also be accepted by validate once it is marked as output, so no builder
      // produces a graph that validate rejects.
      EXPECT_NO_THROW({
        graph.mark_output(out);
        graph.validate();
      });
    } else {
      // error_of runs the lambda and returns the CompileError it throws.
      const CompileError error = error_of<CompileError>([&] { test.build(graph, fixture); });
      EXPECT_EQ(error.kind(), CompileError::Kind::Graph);
      EXPECT_EQ(error.detail(), test.error);
      // The message is the detail with the "invalid graph: " prefix of the Graph kind.
      EXPECT_EQ(error.message(), "invalid graph: " + test.error);
      EXPECT_EQ(error.cause(), nullptr);
      // Checks are made before anything is appended, so a refused builder leaves tensors and ops
      // exactly as they were.
      EXPECT_EQ(graph, fixture.graph) << "a failing builder changed the graph";
    }
  }
}

// The op kind carries the builder's parameters (permutation, epsilon, axis), and inputs are kept
// in argument order.
TEST(GraphBuilders, OperationsCarryTheirParameters) {
  Graph graph;
  TensorId x = graph.input("x", {2, 3});
  graph.transpose("t", x, {1, 0});
  graph.layer_norm("ln", x, 1e-5F);
  graph.softmax("sm", x, 1);
  EXPECT_EQ(graph.ops[0].kind, OpKind(op::Transpose{{1, 0}}));
  EXPECT_EQ(graph.ops[0].inputs, std::vector<TensorId>{x});
  EXPECT_EQ(graph.ops[1].kind, OpKind(op::LayerNorm{1e-5F}));
  EXPECT_EQ(graph.ops[2].kind, OpKind(op::Softmax{1}));
  // The inner input call finishes before matmul appends its output, so l gets id y - 1; l {4, 2}
  // times x {2, 3} is valid.
  TensorId y = graph.matmul("mm", graph.input("l", {4, 2}), x);
  EXPECT_EQ(graph.ops.back().inputs, (std::vector<TensorId>{y - 1, x}));
}

// input and weight accept an empty shape and a zero dimension; validate refuses both later. The
// empty shape counts as one element (the product of no sizes), while {3, 0} holds none.
TEST(GraphBuilders, InputsAndWeightsAcceptAnyShape) {
  Graph graph;
  EXPECT_EQ(graph.input("e", {}), 0U);
  EXPECT_EQ(graph.weight("z", {3, 0}), 1U);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);
  EXPECT_EQ(graph.tensors[0].elements(), 1U);
  EXPECT_EQ(graph.tensors[1].elements(), 0U);
  EXPECT_EQ(graph.tensors[0].dtype, DType::F32);
  EXPECT_EQ(graph.tensors[0].producer, std::nullopt);
}

// Marking the same tensor twice keeps both entries in outputs, and marking works on weights and
// inputs alike. Id 2 does not exist (only 0 and 1 do), so it is refused and the graph stays as it
// was.
TEST(GraphBuilders, MarkOutput) {
  Graph graph;
  TensorId w = graph.weight("w", {4});
  graph.mark_output(w);
  graph.mark_output(w);
  EXPECT_EQ(graph.tensors[w].kind, TensorKind::Output);
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{w, w}));
  TensorId x = graph.input("x", {1});
  graph.mark_output(x);
  EXPECT_EQ(graph.tensors[x].kind, TensorKind::Output);

  Graph before = graph;
  const CompileError error = error_of<CompileError>([&] { graph.mark_output(2); });
  EXPECT_EQ(error.message(), "invalid graph: invalid output 2");
  EXPECT_EQ(graph, before);
}

// 2^40 * 2^40 = 2^80 does not fit in 64 bits, so elements saturates to the maximum; 2^62 elements
// fits, but at four bytes per F32 element the byte count would be 2^64, so bytes saturates as
// well.
TEST(GraphBuilders, ElementsSaturateInsteadOfWrapping) {
  Graph graph;
  graph.input("huge", {std::size_t{1} << 40, std::size_t{1} << 40});
  graph.input("bytes", {std::size_t{1} << 62});
  EXPECT_EQ(graph.tensors[0].elements(), ~std::uint64_t{0});
  EXPECT_EQ(graph.tensors[1].elements(), std::uint64_t{1} << 62);
  EXPECT_EQ(graph.tensors[1].bytes(), ~std::uint64_t{0});
}

// build may write bad values into the graph's fields directly to reach checks that the builders
// never fail.
struct ValidateCase {
  std::string label;
  std::function<void(Graph&)> build;
  std::string error;  // empty: valid
};

// Together the cases fix the check order: tensors before ops ("empty shape before ops"), ops
// before the missing-outputs check ("op before outputs" has no outputs yet reports the op), and
// output ids last.
TEST(GraphValidate, ReportsTheFirstFailureInOrder) {
  const std::vector<ValidateCase> cases = {
      {"empty graph", [](Graph&) {}, "graph has no outputs"},
      {"input as output",
       [](Graph& g) {
         g.mark_output(g.input("x", {1}));
       },
       ""},
      {"chain",
       [](Graph& g) {
         TensorId x = g.input("x", {2, 3});
         g.mark_output(g.gelu("y", g.add("s", x, x)));
       },
       ""},
      {"empty shape before ops",
       [](Graph& g) {
         TensorId x = g.input("x", {2});
         g.input("e", {});
         // The op fields are id, name, kind, inputs and output; id 5 does not match its index 0,
         // yet the bad tensor e is reported first.
         g.ops.push_back(Op{5, "broken", op::Gelu{}, {x}, 0});
         g.mark_output(x);
       },
       "invalid tensor e"},
      {"zero dimension",
       [](Graph& g) {
         // gelu builds fine on {4, 0}; validate refuses the zero-sized input z itself.
         g.mark_output(g.gelu("g", g.input("z", {4, 0})));
       },
       "invalid tensor z"},
      {"zero dimension in an op output",
       [](Graph& g) {
         // Reshape accepts an output shape of {0}, so the bad tensor here is the op's output r.
         g.mark_output(g.op("r", op::Reshape{{0}}, {g.input("x", {2})}, {0}));
       },
       "invalid tensor r"},
      {"tensor id",
       [](Graph& g) {
         g.mark_output(g.input("x", {2}));
         // A tensor's id must equal its index in tensors.
         g.tensors[0].id = 3;
       },
       "invalid tensor x"},
      {"op id",
       [](Graph& g) {
         g.mark_output(g.gelu("g", g.input("x", {2})));
         // An op's id must equal its index in ops.
         g.ops[0].id = 1;
       },
       "invalid op g"},
      {"op input",
       [](Graph& g) {
         g.mark_output(g.gelu("g", g.input("x", {2})));
         // Only tensors 0 and 1 exist, so input 2 makes the op invalid.
         g.ops[0].inputs.push_back(2);
       },
       "invalid op g"},
      {"op output",
       [](Graph& g) {
         g.mark_output(g.gelu("g", g.input("x", {2})));
         // The op's output must be an existing tensor.
         g.ops[0].output = 2;
       },
       "invalid op g"},
      {"producer",
       [](Graph& g) {
         g.mark_output(g.gelu("g", g.input("x", {2})));
         // Clearing the producer of op 0's output is reported against the op g, not the tensor.
         g.tensors[1].producer = std::nullopt;
       },
       "invalid op g"},
      {"op before outputs",
       [](Graph& g) {
         g.gelu("g", g.input("x", {2}));
         // Output 0 is the input x, which has no producer, so the op is refused before the missing
         // outputs are noticed.
         g.ops[0].output = 0;
       },
       "invalid op g"},
      {"output id",
       [](Graph& g) {
         g.mark_output(g.input("x", {2}));
         // Output ids are checked after tensors and ops, and the message names the bad id.
         g.outputs.push_back(7);
       },
       "invalid output 7"},
  };
  for (const ValidateCase& test : cases) {
    SCOPED_TRACE(test.label);
    Graph graph;
    test.build(graph);
    // Taken after build, so the check at the end proves that validate changes nothing, whether it
    // passes or throws.
    const Graph before = graph;
    if (test.error.empty()) {
      EXPECT_NO_THROW(graph.validate());
    } else {
      const CompileError error = error_of<CompileError>([&] { graph.validate(); });
      EXPECT_EQ(error.kind(), CompileError::Kind::Graph);
      EXPECT_EQ(error.message(), "invalid graph: " + test.error);
    }
    EXPECT_EQ(graph, before);
  }
}

// Each factory sets its kind and message prefix; debug prints the kind and the quoted detail, with
// quotes, backslashes and newlines escaped.
TEST(CompileErrorTest, KindsPrefixesAndDebugForm) {
  CompileError graph = CompileError::graph("graph has no outputs");
  EXPECT_EQ(graph.message(), "invalid graph: graph has no outputs");
  EXPECT_EQ(graph.debug(), "Graph(\"graph has no outputs\")");
  CompileError memory = CompileError::memory("address overflow");
  EXPECT_EQ(memory.kind(), CompileError::Kind::Memory);
  EXPECT_EQ(memory.message(), "SRAM allocation failed: address overflow");
  EXPECT_EQ(CompileError::graph("a \"b\"\n").debug(), "Graph(\"a \\\"b\\\"\\n\")");
  // Only errors of the Exchange kind carry an exchange error.
  EXPECT_EQ(memory.exchange_error(), nullptr);
}

// passing_exchange_errors runs its callable, turns a thrown ExchangeError into a CompileError of
// the Exchange kind that keeps the original as its cause, and returns the callable's value
// unchanged when nothing is thrown.
TEST(CompileErrorTest, ExchangeErrorsBecomeTheExchangeKind) {
  const CompileError error = error_of<CompileError>(
      [] { passing_exchange_errors([]() -> int { throw ipu::exchange::ExchangeError::count(4149); }); });
  EXPECT_EQ(error.kind(), CompileError::Kind::Exchange);
  EXPECT_EQ(error.message(), "exchange lowering failed: exchange count 4149 is outside 1..=4148");
  ASSERT_NE(error.exchange_error(), nullptr);
  EXPECT_EQ(*error.exchange_error(), ipu::exchange::ExchangeError::count(4149));
  EXPECT_EQ(error.cause(), error.exchange_error());
  EXPECT_EQ(error.debug(), "Exchange(Count(4149))");
  // The report is the message followed by a "Caused by:" section holding the cause's own text,
  // indented.
  EXPECT_EQ(ipu::platform::format_report(error),
            "Error: exchange lowering failed: exchange count 4149 is outside 1..=4148\n\nCaused by:\n"
            "    exchange count 4149 is outside 1..=4148\n");
  EXPECT_EQ(passing_exchange_errors([] { return 7; }), 7);
  // An ExchangeError also converts to a CompileError directly, and the detail is the exchange
  // error's text without a prefix.
  CompileError converted = ipu::exchange::ExchangeError::duplicate_tile();
  EXPECT_EQ(converted.detail(), "exchange endpoints must be distinct");
}

}  // namespace
