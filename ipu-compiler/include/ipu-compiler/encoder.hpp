#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ipu-compiler/graph.hpp"

namespace ipu::compiler {

// The dimensions of one transformer-encoder block. `EncoderConfig{}` is the default block.
struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  std::size_t heads = 4;
  std::size_t feed_forward = 256;

  bool operator==(const EncoderConfig&) const = default;
};

// The block's weight matrices, f32 in row-major order: wq, wk, wv, wo are hidden × hidden,
// w1 hidden × feed_forward, w2 feed_forward × hidden.
struct EncoderWeights {
  std::vector<float> wq;
  std::vector<float> wk;
  std::vector<float> wv;
  std::vector<float> wo;
  std::vector<float> w1;
  std::vector<float> w2;

  // Reproducible weights without an input file: element i of a matrix with `rows` rows and
  // salt s is (((i × 17 + s × 31) mod 101) − 50) / √(50 × rows).
  static EncoderWeights deterministic(const EncoderConfig& config);

  bool operator==(const EncoderWeights&) const = default;
};

// The block as a graph: one unscaled attention head, 22 tensors, 15 operations, output 21.
// Throws CompileError "invalid encoder dimensions" for a zero sequence, hidden or heads, or a
// hidden width that is not a multiple of heads.
Graph encoder_graph(const EncoderConfig& config);

// The block computed on the host in single precision, attention split into `heads` heads and
// scaled by 1/√(head size). Returns sequence × hidden values. Throws CompileError for invalid
// dimensions, an input that is not sequence × hidden values, or weights of the wrong sizes.
std::vector<float> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                     const EncoderWeights& weights);

// Building blocks of the reference. Every operation is rounded on its own (no contraction).

// The rows × columns product of a rows × inner and an inner × columns matrix.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns);
// Each row normalised to zero mean and unit variance, without gain or bias.
std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon);
// Each row replaced, in place, by its softmax; a NaN is passed over by the row maximum.
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);
// The tanh approximation of GELU.
float gelu(float value);

}  // namespace ipu::compiler
