/*
 * Builds small compiler graphs of a chosen size for tests. fan_out_graph sums fan_out matmuls of
 * one 64x64 input by separate 64x8192 weights into a single output. dense_chain_graph chains
 * length adds of a 4x4 input and marks every link as an output.
 */
#include "testing/graphs.hpp"

#include <fmt/format.h>

namespace testing_support {

using ipu::compiler::Graph;
using ipu::compiler::TensorId;

Graph fan_out_graph(std::size_t fan_out) {
  Graph graph;
  TensorId x = graph.input("x", {64, 64});
  // The 0 is replaced by y on the first iteration; with fan_out of 0 the loop never runs and
  // tensor id 0 is marked as the output.
  TensorId sum = 0;
  for (std::size_t i = 0; i < fan_out; ++i) {
    TensorId w = graph.weight(fmt::format("w{}", i), {64, 8192});
    TensorId y = graph.matmul(fmt::format("y{}", i), x, w);
    sum = i == 0 ? y : graph.add(fmt::format("sum{}", i), sum, y);
  }
  graph.mark_output(sum);
  return graph;
}

Graph dense_chain_graph(std::size_t length) {
  Graph graph;
  TensorId x = graph.input("x", {4, 4});
  TensorId previous = x;
  for (std::size_t i = 0; i < length; ++i) {
    previous = graph.add(fmt::format("t{}", i), previous, x);
    graph.mark_output(previous);
  }
  return graph;
}

}  // namespace testing_support
