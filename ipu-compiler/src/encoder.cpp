/*
 * Builds the graph of one encoder layer and evaluates a host float version of that layer.
 * encoder_graph adds the input, six weights and the operations in layer order.
 * EncoderWeights::deterministic fills the weights from a fixed formula, so they are the same on
 * every call. encoder_reference checks every size first, then chains layer_norm, matmul,
 * attention_context, softmax_rows and gelu over row-major buffers. Size products are
 * overflow-checked before they serve as lengths, and any mismatch throws a graph CompileError.
 */
#include "ipu-compiler/encoder.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "ipu-compiler/error.hpp"

namespace ipu::compiler {

namespace {

constexpr float kLayerNormEpsilon = 1e-5F;

// The head count must divide the hidden width so each head gets hidden / heads columns;
// feed_forward may be zero.
bool valid_dimensions(const EncoderConfig& config) {
  return config.hidden != 0 && config.sequence != 0 && config.heads != 0 && config.hidden % config.heads == 0;
}

std::optional<std::size_t> checked_product(std::size_t a, std::size_t b) {
  // Empty when a × b would pass the size_t maximum; a zero factor always fits.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

std::size_t product_or_throw(std::size_t a, std::size_t b, const char* message) {
  std::optional<std::size_t> product = checked_product(a, b);
  if (!product) throw CompileError::graph(message);
  return *product;
}

std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::size_t salt) {
  const std::size_t count = rows * columns;
  const float scale = std::sqrt(50.0F * static_cast<float>(rows));
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // m runs over 0..100, so each value is (m - 50) / sqrt(50 × rows): for 4 rows the scale is
    // about 14.14, and entry 0 with salt 1 has m = 31, giving about -1.34.
    const std::size_t m = (i * 17 + salt * 31) % 101;
    values[i] = (static_cast<float>(m) - 50.0F) / scale;
  }
  return values;
}

void add_in_place(std::vector<float>& target, const std::vector<float>& addend) {
  // Runs over target's length; addend must be at least as long.
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = target[i] + addend[i];
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // Salts 1 to 6 give each matrix its own pattern; w1 is H×F and w2 F×H, the shapes the graph
  // declares.
  return EncoderWeights{deterministic_matrix(h, h, 1), deterministic_matrix(h, h, 2), deterministic_matrix(h, h, 3),
                        deterministic_matrix(h, h, 4), deterministic_matrix(h, f, 5), deterministic_matrix(f, h, 6)};
}

Graph encoder_graph(const EncoderConfig& config) {
  if (!valid_dimensions(config)) throw CompileError::graph("invalid encoder dimensions");
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;

  Graph graph;
  const TensorId input = graph.input("input", {s, h});
  const TensorId wq = graph.weight("wq", {h, h});
  const TensorId wk = graph.weight("wk", {h, h});
  const TensorId wv = graph.weight("wv", {h, h});
  const TensorId wo = graph.weight("wo", {h, h});
  const TensorId w1 = graph.weight("w1", {h, f});
  const TensorId w2 = graph.weight("w2", {f, h});
  // Operations follow the layer: normalise, project to q, k and v, score q against k transposed,
  // softmax along axis 1, combine with v, project, add the input back, then the feed-forward block
  // with its own normalisation and residual.
  const TensorId norm1 = graph.layer_norm("norm1", input, kLayerNormEpsilon);
  const TensorId q = graph.matmul("q", norm1, wq);
  const TensorId k = graph.matmul("k", norm1, wk);
  const TensorId v = graph.matmul("v", norm1, wv);
  const TensorId k_transpose = graph.transpose("k_transpose", k, {1, 0});
  const TensorId scores = graph.matmul("attention_scores", q, k_transpose);
  const TensorId softmax = graph.softmax("attention_softmax", scores, 1);
  const TensorId context = graph.matmul("attention_context", softmax, v);
  const TensorId projection = graph.matmul("attention_projection", context, wo);
  const TensorId residual = graph.add("attention_residual", input, projection);
  const TensorId norm2 = graph.layer_norm("norm2", residual, kLayerNormEpsilon);
  const TensorId up = graph.matmul("ffn_up", norm2, w1);
  const TensorId activated = graph.gelu("ffn_gelu", up);
  const TensorId down = graph.matmul("ffn_down", activated, w2);
  const TensorId output = graph.add("ffn_residual", residual, down);
  graph.mark_output(output);
  return graph;
}

namespace {

// The reference's checks, in their order: the input length, whatever the configuration (a
// product beyond a machine word is a length no input has); then the dimensions, since the
// reference divides by the head count and indexes by every product below, so it refuses what the
// graph builder refuses and any size that does not fit a machine word; then the weights.
// Returns the input length, S x H.
std::size_t check_reference_operands(const EncoderConfig& config, std::size_t input_size,
                                     const EncoderWeights& weights) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const std::optional<std::size_t> input_length = checked_product(s, h);
  if (!input_length || input_size != *input_length) throw CompileError::graph("encoder input size mismatch");

  const char* invalid = "invalid encoder dimensions";
  if (!valid_dimensions(config)) throw CompileError::graph(invalid);
  // S×S and S×F are the sizes of the reference's score and feed-forward buffers; only their
  // overflow matters, so the results are dropped.
  product_or_throw(s, s, invalid);
  product_or_throw(s, f, invalid);
  const std::size_t hh = product_or_throw(h, h, invalid);
  const std::size_t hf = product_or_throw(h, f, invalid);

  // w2 is F×H, whose element count equals H×F, so one product checks both feed-forward weights.
  if (weights.wq.size() != hh || weights.wk.size() != hh || weights.wv.size() != hh || weights.wo.size() != hh ||
      weights.w1.size() != hf || weights.w2.size() != hf) {
    throw CompileError::graph("encoder weights size mismatch");
  }
  return *input_length;
}

// Multi-head attention of `s` rows of width `h` split into `n` heads: each head's scaled scores,
// their row softmax, and the head's slice of the context.
std::vector<float> attention_context(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                     std::size_t s, std::size_t h, std::size_t n) {
  std::vector<float> context(s * h, 0.0F);
  // n divides h, so the heads take disjoint column slices that fill each row: h = 8 and n = 2 give
  // d_size 4, with head 1 on columns 4..7.
  const std::size_t d_size = h / n;
  const float scale = std::sqrt(static_cast<float>(d_size));
  // One S×S score buffer serves every head and is fully overwritten before each softmax.
  std::vector<float> scores(s * s);
  for (std::size_t head = 0; head < n; ++head) {
    const std::size_t offset = head * d_size;
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t c = 0; c < s; ++c) {
        float sum = 0.0F;
        for (std::size_t d = 0; d < d_size; ++d) sum = q[r * h + offset + d] * k[c * h + offset + d] + sum;
        // Scores are divided by the square root of the per-head width, not of the full hidden
        // width.
        scores[r * s + c] = sum / scale;
      }
    }
    softmax_rows(scores, s, s);
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t d = 0; d < d_size; ++d) {
        float sum = 0.0F;
        for (std::size_t c = 0; c < s; ++c) sum = scores[r * s + c] * v[c * h + offset + d] + sum;
        // Each head writes only its own columns, so every context entry is written once across the
        // heads.
        context[r * h + offset + d] = sum;
      }
    }
  }
  return context;
}

}  // namespace

std::vector<float> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                     const EncoderWeights& weights) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const std::size_t sh = check_reference_operands(config, input.size(), weights);

  // The first normalisation feeds q, k and v, while the residual below adds the unnormalised
  // input.
  const std::vector<float> normed = layer_norm(input, s, h, kLayerNormEpsilon);
  const std::vector<float> q = matmul(normed, weights.wq, s, h, h);
  const std::vector<float> k = matmul(normed, weights.wk, s, h, h);
  const std::vector<float> v = matmul(normed, weights.wv, s, h, h);
  const std::vector<float> context = attention_context(q, k, v, s, h, config.heads);

  std::vector<float> residual = matmul(context, weights.wo, s, h, h);
  // residual becomes input plus the attention projection; it is the skip path of the feed-forward
  // block and, after add_in_place, the result.
  for (std::size_t i = 0; i < sh; ++i) residual[i] = input[i] + residual[i];
  const std::vector<float> normed2 = layer_norm(residual, s, h, kLayerNormEpsilon);
  std::vector<float> up = matmul(normed2, weights.w1, s, h, f);
  for (float& x : up) x = gelu(x);
  const std::vector<float> down = matmul(up, weights.w2, s, f, h);
  add_in_place(residual, down);
  return residual;
}

std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  const std::optional<std::size_t> left_size = checked_product(rows, inner);
  const std::optional<std::size_t> right_size = checked_product(inner, columns);
  const std::optional<std::size_t> out_size = checked_product(rows, columns);
  // Operands are row-major, left rows×inner and right inner×columns; a size whose product
  // overflows is rejected before any indexing.
  if (!left_size || !right_size || !out_size || left.size() != *left_size || right.size() != *right_size) {
    throw CompileError::graph("matmul operand size mismatch");
  }
  std::vector<float> out(*out_size);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = left.data() + r * inner;
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0F;
      // out[r][c] sums left[r][k] × right[k][c] from k = 0 upward; with 4 columns, element k of
      // column c sits at right[k × 4 + c].
      for (std::size_t k = 0; k < inner; ++k) sum = row[k] * right[k * columns + c] + sum;
      out[r * columns + c] = sum;
    }
  }
  return out;
}

std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon) {
  const std::optional<std::size_t> size = checked_product(rows, columns);
  if (!size || input.size() != *size) throw CompileError::graph("layer norm operand size mismatch");
  std::vector<float> out(*size);
  const auto count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row = input.subspan(r * columns, columns);
    // -0.0 is the exact additive identity for floats, so adding the first element yields that
    // element even when it is -0.0.
    float total = -0.0F;
    for (float x : row) total = total + x;
    const float mean = total / count;
    float squares = -0.0F;
    for (float x : row) {
      const float centred = x - mean;
      squares = squares + centred * centred;
    }
    // Variance divides by the column count, and no scale or shift follows the normalisation.
    const float variance = squares / count;
    // epsilon keeps the root positive for a constant row, whose variance is 0, so its outputs come
    // out 0.
    const float inv = 1.0F / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) out[r * columns + c] = (row[c] - mean) * inv;
  }
  return out;
}

void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  const std::optional<std::size_t> size = checked_product(rows, columns);
  if (!size || values.size() != *size) throw CompileError::graph("softmax operand size mismatch");
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<float> row = values.subspan(r * columns, columns);
    // Subtracting the row maximum keeps every exponent at or below 0, so expf cannot overflow, and
    // a finite row's largest term is 1, keeping sum at least 1.
    float max = -std::numeric_limits<float>::infinity();
    for (float x : row) {
      if (x > max) max = x;
    }
    float sum = 0.0F;
    for (float& x : row) {
      x = ::expf(x - max);
      sum = x + sum;
    }
    for (float& x : row) x = x / sum;
  }
}

float gelu(float value) {
  const float half = 0.5F * value;
  const float cube = value * (value * value);
  const float inner = value + 0.044715F * cube;
  // The tanh approximation of GELU: for value 1, inner is 1.044715, t is about 0.682 and the
  // result about 0.841; value 0 gives 0.
  const float t = ::tanhf(0.7978846F * inner);
  return half * (1.0F + t);
}

}  // namespace ipu::compiler
