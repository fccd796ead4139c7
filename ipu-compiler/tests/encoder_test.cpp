/*
 * Tests the transformer encoder pieces: encoder_graph's tensor and op layout,
 * EncoderWeights::deterministic, encoder_reference's input checks, and its agreement with a
 * separate double-precision version of the block. It also tests the float blocks matmul,
 * layer_norm, softmax_rows and gelu, down to exact rounding order and the sign of zero.
 * graph_error lets each refusal be compared as the full error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/error.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::compiler;

// Runs the body, requires a CompileError of Graph kind, and returns what(), which includes the
// "invalid graph: " prefix.
template <class Body>
std::string graph_error(Body&& body) {
  const CompileError error = testing_support::error_of<CompileError>(std::forward<Body>(body));
  EXPECT_EQ(error.kind(), CompileError::Kind::Graph);
  return error.what();
}

TEST(EncoderGraph, DefaultBlock) {
  const Graph graph = encoder_graph(EncoderConfig{});
  // The default block has 7 leaf tensors (the input and six weights) and 15 ops. Op i produces
  // tensor i + 7, and the last tensor, 21, is the only output.
  ASSERT_EQ(graph.tensors.size(), 22U);
  ASSERT_EQ(graph.ops.size(), 15U);
  EXPECT_EQ(graph.outputs, std::vector<TensorId>{21});
  EXPECT_EQ(graph.tensors[21].kind, TensorKind::Output);

  struct Expected {
    const char* name;
    Shape shape;
    std::vector<TensorId> inputs;  // of the producing operation
  };
  const Expected expected[] = {
      {"input", {32, 64}, {}},
      {"wq", {64, 64}, {}},
      {"wk", {64, 64}, {}},
      {"wv", {64, 64}, {}},
      {"wo", {64, 64}, {}},
      {"w1", {64, 256}, {}},
      {"w2", {256, 64}, {}},
      {"norm1", {32, 64}, {0}},
      {"q", {32, 64}, {7, 1}},
      {"k", {32, 64}, {7, 2}},
      {"v", {32, 64}, {7, 3}},
      {"k_transpose", {64, 32}, {9}},
      {"attention_scores", {32, 32}, {8, 11}},
      {"attention_softmax", {32, 32}, {12}},
      {"attention_context", {32, 64}, {13, 10}},
      {"attention_projection", {32, 64}, {14, 4}},
      {"attention_residual", {32, 64}, {0, 15}},
      {"norm2", {32, 64}, {16}},
      {"ffn_up", {32, 256}, {17, 5}},
      {"ffn_gelu", {32, 256}, {18}},
      {"ffn_down", {32, 64}, {19, 6}},
      {"ffn_residual", {32, 64}, {16, 20}},
  };
  for (TensorId id = 0; id < 22; ++id) {
    const Tensor& tensor = graph.tensors[id];
    EXPECT_EQ(tensor.name, expected[id].name);
    EXPECT_EQ(tensor.shape, expected[id].shape) << tensor.name;
    // Id 0 is the input, ids 1..6 are weights, id 21 is the output, and everything else is
    // intermediate.
    const TensorKind kind = id == 0 ? TensorKind::Input : id <= 6 ? TensorKind::Weight : id == 21 ? TensorKind::Output : TensorKind::Intermediate;
    EXPECT_EQ(tensor.kind, kind) << tensor.name;
    if (id < 7) {
      EXPECT_FALSE(tensor.producer.has_value());
      continue;
    }
    // Tensors from id 7 on are produced by the op at index id - 7, which the producer and output
    // checks confirm in both directions.
    const Op& op = graph.ops.at(id - 7);
    EXPECT_EQ(tensor.producer, op.id);
    EXPECT_EQ(op.output, id);
    EXPECT_EQ(op.inputs, expected[id].inputs) << tensor.name;
  }
  EXPECT_EQ(graph.ops[0].kind, OpKind(op::LayerNorm{1e-5F}));
  EXPECT_EQ(graph.ops[10].kind, OpKind(op::LayerNorm{1e-5F}));
  EXPECT_EQ(graph.ops[4].kind, OpKind(op::Transpose{{1, 0}}));
  EXPECT_EQ(graph.ops[6].kind, OpKind(op::Softmax{1}));
  EXPECT_EQ(graph.ops[12].kind, OpKind(op::Gelu{}));
  EXPECT_EQ(graph.ops[9].kind, OpKind(op::Add{}));
  EXPECT_EQ(graph.ops[1].kind, OpKind(op::MatMul{}));
  EXPECT_NO_THROW(graph.validate());
}

TEST(EncoderGraph, Dimensions) {
  // Fields are sequence, hidden, heads and feed_forward. 3 heads do not divide 64, and a zero
  // sequence, hidden size or head count is refused too.
  for (const EncoderConfig& config : {EncoderConfig{32, 64, 3, 256}, EncoderConfig{0, 64, 4, 256},
                                      EncoderConfig{32, 0, 4, 256}, EncoderConfig{32, 64, 0, 256}}) {
    EXPECT_EQ(graph_error([&] { encoder_graph(config); }), "invalid graph: invalid encoder dimensions");
  }
  // feed_forward is not checked here; compiling refuses the empty weight.
  const Graph graph = encoder_graph(EncoderConfig{32, 64, 4, 0});
  EXPECT_EQ(graph_error([&] { compile(graph, CompilerOptions{}); }), "invalid graph: invalid tensor w1");
  // With hidden 6 split over 6 heads, attention_scores (tensor 12) is sequence × sequence, which
  // is {4, 4}.
  EXPECT_EQ(encoder_graph(EncoderConfig{4, 6, 6, 2}).tensors[12].shape, (Shape{4, 4}));
}

TEST(EncoderWeights, DeterministicValues) {
  const EncoderWeights weights = EncoderWeights::deterministic(EncoderConfig{});
  EXPECT_EQ(weights.wq.size(), 64U * 64U);
  EXPECT_EQ(weights.w1.size(), 64U * 256U);
  EXPECT_EQ(weights.w2.size(), 256U * 64U);
  // 3200 = 50 × 64, the row count of wq, and 12800 = 50 × 256, the row count of w2. The scale
  // follows each matrix's row count.
  EXPECT_EQ(weights.wq[0], (31.0F - 50.0F) / std::sqrt(3200.0F));
  EXPECT_FLOAT_EQ(weights.wq[0], -0.33587572F);
  EXPECT_FLOAT_EQ(weights.wq[1], -0.035355341F);
  EXPECT_FLOAT_EQ(weights.w2[0], 0.30935922F);
  // Salt 2 for wk: (62 − 50) / √3200; w1 has 64 rows, like wq.
  EXPECT_EQ(weights.wk[0], 12.0F / std::sqrt(3200.0F));
  EXPECT_EQ(weights.w1[0], (5 * 31 % 101 - 50.0F) / std::sqrt(3200.0F));
  for (float value : weights.w2) {
    // The numerator stays within ±50, so each w2 entry is at most 50 / √12800 in size.
    EXPECT_LE(std::fabs(value), 50.0F / std::sqrt(12800.0F));
  }
  // Building the weights a second time gives equal values, so the weights depend only on the
  // config.
  EXPECT_EQ(weights, EncoderWeights::deterministic(EncoderConfig{}));
}

TEST(EncoderReference, RefusesWhatItCannotCompute) {
  const EncoderConfig config{};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  // The input must hold exactly sequence × hidden = 2048 values. One fewer and one more are both
  // refused.
  std::vector<float> input(32 * 64 - 1, 0.5F);
  EXPECT_EQ(graph_error([&] { encoder_reference(config, input, weights); }),
            "invalid graph: encoder input size mismatch");
  input.resize(32 * 64 + 1);
  EXPECT_EQ(graph_error([&] { encoder_reference(config, input, weights); }),
            "invalid graph: encoder input size mismatch");
  input.resize(32 * 64);

  // The graph's dimension rule holds here too (no division by zero heads), once the input holds
  // sequence x hidden values: none for a sequence or hidden size of 0.
  const std::vector<float> none;
  for (const EncoderConfig& bad : {EncoderConfig{32, 64, 0, 256}, EncoderConfig{32, 64, 3, 256},
                                   EncoderConfig{0, 64, 4, 256}, EncoderConfig{32, 0, 4, 256}}) {
    // An empty input matches a config whose sequence × hidden is 0. That makes the dimension
    // check, not the length check, the one that fails.
    const std::vector<float>& matching = bad.sequence * bad.hidden == 0 ? none : input;
    EXPECT_EQ(graph_error([&] { encoder_reference(bad, matching, weights); }),
              "invalid graph: invalid encoder dimensions");
  }
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  const std::vector<float> four(4, 0.5F);
  // The input of 4 matches 1 × 4, so the refusal comes from a feed-forward size so large that its
  // weight sizes cannot be formed.
  EXPECT_EQ(graph_error([&] { encoder_reference(EncoderConfig{1, 4, 1, huge}, four, weights); }),
            "invalid graph: invalid encoder dimensions");

  // The input length is checked before the configuration: no input holds sequence x hidden
  // values of a configuration whose product passes a machine word, and a configuration the
  // dimension rule refuses still meets a short input first.
  EXPECT_EQ(graph_error([&] { encoder_reference(EncoderConfig{huge, 2, 1, 1}, input, weights); }),
            "invalid graph: encoder input size mismatch");
  EXPECT_EQ(graph_error([&] { encoder_reference(EncoderConfig{huge, 4, 1, 1}, input, weights); }),
            "invalid graph: encoder input size mismatch");
  const std::vector<float> short_input(32 * 64 - 1, 0.5F);
  for (const EncoderConfig& bad : {EncoderConfig{32, 64, 0, 256}, EncoderConfig{32, 64, 3, 256}}) {
    EXPECT_EQ(graph_error([&] { encoder_reference(bad, short_input, weights); }),
              "invalid graph: encoder input size mismatch");
  }

  // Weights made for other dimensions are refused instead of read out of bounds.
  for (std::vector<float> EncoderWeights::*matrix :
       {&EncoderWeights::wq, &EncoderWeights::wk, &EncoderWeights::wv, &EncoderWeights::wo, &EncoderWeights::w1,
        &EncoderWeights::w2}) {
    EncoderWeights wrong = weights;
    (wrong.*matrix).pop_back();
    EXPECT_EQ(graph_error([&] { encoder_reference(config, input, wrong); }),
              "invalid graph: encoder weights size mismatch");
  }
  // Weights built for feed_forward 128 give w1 and w2 half the expected size.
  const EncoderWeights smaller = EncoderWeights::deterministic(EncoderConfig{32, 64, 4, 128});
  EXPECT_EQ(graph_error([&] { encoder_reference(config, input, smaller); }),
            "invalid graph: encoder weights size mismatch");
}

// The block in double precision, written from the description, as an independent check of
// the structure (residuals, heads, scaling); single-precision rounding stays far below the
// tolerance.
std::vector<double> double_reference(const EncoderConfig& c, const std::vector<float>& input,
                                     const EncoderWeights& w) {
  // d is the width of one head. In the {3, 8, 8, 0} config, d = 1 and f = 0.
  const std::size_t s = c.sequence, h = c.hidden, f = c.feed_forward, n = c.heads, d = h / n;
  // Plain row-major product of an a of rows × inner and a b of inner × cols, accumulated in
  // double.
  auto mm = [](const std::vector<double>& a, const std::vector<float>& b, std::size_t rows, std::size_t inner,
               std::size_t cols) {
    std::vector<double> out(rows * cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < inner; ++k)
        for (std::size_t col = 0; col < cols; ++col) out[r * cols + col] += a[r * inner + k] * b[k * cols + col];
    return out;
  };
  // Normalizes each of the s rows over its h values using the population variance and ε = 1e-5,
  // with no scale or shift.
  auto norm = [&](const std::vector<double>& x) {
    std::vector<double> out(x.size());
    for (std::size_t r = 0; r < s; ++r) {
      double mean = 0, var = 0;
      for (std::size_t col = 0; col < h; ++col) mean += x[r * h + col];
      mean /= static_cast<double>(h);
      for (std::size_t col = 0; col < h; ++col) var += (x[r * h + col] - mean) * (x[r * h + col] - mean);
      var /= static_cast<double>(h);
      for (std::size_t col = 0; col < h; ++col) out[r * h + col] = (x[r * h + col] - mean) / std::sqrt(var + 1e-5);
    }
    return out;
  };
  const std::vector<double> x(input.begin(), input.end());
  const std::vector<double> normed = norm(x);
  const auto q = mm(normed, w.wq, s, h, h), k = mm(normed, w.wk, s, h, h), v = mm(normed, w.wv, s, h, h);
  std::vector<double> context(s * h, 0.0);
  for (std::size_t head = 0; head < n; ++head) {
    for (std::size_t r = 0; r < s; ++r) {
      std::vector<double> scores(s);
      double max = -INFINITY, sum = 0;
      for (std::size_t col = 0; col < s; ++col) {
        double dot = 0;
        // The head's slice of the row is columns head·d to head·d + d - 1. The scores are divided
        // by √d.
        for (std::size_t i = 0; i < d; ++i) dot += q[r * h + head * d + i] * k[col * h + head * d + i];
        scores[col] = dot / std::sqrt(static_cast<double>(d));
        max = std::max(max, scores[col]);
      }
      // Subtracting the row maximum before exp keeps large scores from overflowing. Each score is
      // replaced by its exponential while the row sum is formed.
      for (double& score : scores) sum += (score = std::exp(score - max));
      for (std::size_t i = 0; i < d; ++i)
        for (std::size_t col = 0; col < s; ++col) context[r * h + head * d + i] += scores[col] / sum * v[col * h + head * d + i];
    }
  }
  std::vector<double> residual = mm(context, w.wo, s, h, h);
  // First residual: the attention projection is added to the raw input, not to the normalized one.
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] += x[i];
  std::vector<double> up = mm(norm(residual), w.w1, s, h, f);
  // The tanh approximation of GELU, with the same constants that EncoderBlocks.Gelu checks.
  for (double& u : up) u = 0.5 * u * (1 + std::tanh(0.7978846 * (u + 0.044715 * u * u * u)));
  const std::vector<double> down = mm(up, w.w2, s, f, h);
  // Second residual: the feed-forward result is added onto the first residual. With f = 0, down is
  // all zeros and the output is the first residual unchanged.
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] += down[i];
  return residual;
}

TEST(EncoderReference, AgreesWithADoublePrecisionBlock) {
  for (const EncoderConfig& config : {EncoderConfig{}, EncoderConfig{5, 12, 3, 7}, EncoderConfig{3, 8, 8, 0}}) {
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    std::vector<float> input(config.sequence * config.hidden);
    // (i · 37) mod 23 lies in 0..22, so every input lies in [-1, 1].
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 37) % 23) / 11.0F - 1.0F;
    const std::vector<float> output = encoder_reference(config, input, weights);
    const std::vector<double> expected = double_reference(config, input, weights);
    ASSERT_EQ(output.size(), expected.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
      // The tolerance is absolute near zero and grows with the size of the expected value.
      EXPECT_NEAR(output[i], expected[i], 2e-3 * (1 + std::fabs(expected[i]))) << i;
    }
    // A second run must match bit for bit, so the float reference is deterministic.
    EXPECT_EQ(output, encoder_reference(config, input, weights));
  }
}

TEST(EncoderBlocks, MatmulOrderAndRounding) {
  // Row-major 2 × 2: the first entry is 1·5 + 2·7 = 19.
  EXPECT_EQ(matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2),
            (std::vector<float>{19, 22, 43, 50}));
  // Summed from k = 0 upwards: 1 is lost against 1e8 before -1e8 cancels it.
  EXPECT_EQ(matmul(std::vector<float>{1, 1e8F, -1e8F}, std::vector<float>{1, 1, 1}, 1, 3, 1), std::vector<float>{0});
  // The product is rounded before the sum: a fused multiply-add would keep 2^-24.
  const float a = 1.0F + 0x1p-12F;
  const float c = -(1.0F + 0x1p-11F);
  // a × a is exactly 1 + 2^-11 + 2^-24. Rounding that to float drops the 2^-24, which is a tie
  // broken to even. Adding it to c·1 = -(1 + 2^-11) then gives exactly 0.
  EXPECT_EQ(matmul(std::vector<float>{c, a}, std::vector<float>{1, a}, 1, 2, 1), std::vector<float>{0});
  // An inner size of 0 gives a rows × cols result of zeros, 2 × 3 here.
  EXPECT_TRUE(matmul(std::vector<float>{}, std::vector<float>{}, 2, 0, 3) == std::vector<float>(6, 0.0F));
  // b holds 2 values where 1 × 1 is expected. A size mismatch is refused even when there are extra
  // values.
  EXPECT_THROW(matmul(std::vector<float>{1}, std::vector<float>{1, 2}, 1, 1, 1), CompileError);
  // The sum starts from positive zero: a product of negative zero leaves +0.
  EXPECT_FALSE(std::signbit(matmul(std::vector<float>{-0.0F}, std::vector<float>{1}, 1, 1, 1)[0]));
}

TEST(EncoderBlocks, LayerNorm) {
  // A row of zeros stays zeros; equal values too.
  EXPECT_EQ(layer_norm(std::vector<float>{0, 0, 0, 0, 3, 3, 3, 3}, 2, 4, 1e-5F), std::vector<float>(8, 0.0F));
  const std::vector<float> out = layer_norm(std::vector<float>{1, 2, 3, 4}, 1, 4, 1e-5F);
  // For {1, 2, 3, 4} the mean is 2.5 and the variance is (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
  const float inv = 1.0F / std::sqrt(1.25F + 1e-5F);
  EXPECT_EQ(out, (std::vector<float>{-1.5F * inv, -0.5F * inv, 0.5F * inv, 1.5F * inv}));
  // Three values cannot fill a 1 × 4 row, so the call throws.
  EXPECT_THROW(layer_norm(std::vector<float>{1, 2, 3}, 1, 4, 1e-5F), CompileError);
  // Both sums start from negative zero, so a row of negative zeros has mean -0 and maps to +0.
  for (float value : layer_norm(std::vector<float>{-0.0F, -0.0F, -0.0F}, 1, 3, 1e-5F)) {
    EXPECT_EQ(value, 0.0F);
    EXPECT_FALSE(std::signbit(value));
  }
}

TEST(EncoderBlocks, SoftmaxRows) {
  std::vector<float> uniform{2, 2, 2, 2, -7, -7, -7, -7};
  softmax_rows(uniform, 2, 4);
  // Subtracting each row's maximum makes every exponent exp(0) = 1, so even the row of -7 gives
  // exactly 0.25.
  EXPECT_EQ(uniform, std::vector<float>(8, 0.25F));

  std::vector<float> infinite{-INFINITY, 0};
  softmax_rows(infinite, 1, 2);
  // exp(-∞ - 0) is 0, so the whole weight goes to the finite entry.
  EXPECT_EQ(infinite, (std::vector<float>{0, 1}));

  // A NaN is passed over by the maximum but still poisons its row's sum; other rows are kept.
  std::vector<float> with_nan{1, NAN, 2, 0, 0};
  // The span covers only the first four values, two rows of 2, so with_nan[4] is never touched.
  // The second row {2, 0} gives 1 / (1 + e^-2) and e^-2 / (1 + e^-2).
  softmax_rows(std::span<float>(with_nan).first(4), 2, 2);
  EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
  EXPECT_EQ(with_nan[2], 1.0F / (1.0F + std::exp(-2.0F)));
  EXPECT_EQ(with_nan[3], std::exp(-2.0F) / (1.0F + std::exp(-2.0F)));

  std::vector<float> large{100, 101};
  softmax_rows(large, 1, 2);
  // With the maximum of 101 subtracted, the exponents are e^-1 and 1, so nothing overflows.
  EXPECT_FLOAT_EQ(large[0] + large[1], 1.0F);
}

TEST(EncoderBlocks, Gelu) {
  EXPECT_EQ(gelu(0.0F), 0.0F);
  // For x = 10, tanh rounds to 1 in float, so 0.5 · 10 · 2 gives exactly 10. For x = -10, 1 + tanh
  // is 0, so the result is -5 · 0 = -0.
  EXPECT_EQ(gelu(10.0F), 10.0F);
  EXPECT_EQ(gelu(-10.0F), -0.0F);
  const float x = 1.0F;
  // The cube is written as x · (x · x), and exact equality holds only when gelu evaluates in that
  // same order.
  const float expected = 0.5F * x * (1.0F + std::tanh(0.7978846F * (x + 0.044715F * (x * (x * x)))));
  EXPECT_EQ(gelu(x), expected);
  EXPECT_NEAR(gelu(1.0F), 0.841192F, 1e-6);
  EXPECT_NEAR(gelu(-1.0F), -0.158808F, 1e-6);
}

}  // namespace
