#pragma once

#include <cstddef>

#include "ipu-compiler/graph.hpp"

// Graphs that stress the compiler's planner, for tests and benchmarks.
namespace testing_support {

// One activation multiplied by `fan_out` weights whose products each spread over every tile
// and are summed: about three allocations per tile per matmul, homes of mixed lifetimes
// stacked on the same addresses, plus the exchange of the activation's shares.
ipu::compiler::Graph fan_out_graph(std::size_t fan_out);

// A chain on one tile in which every tensor stays live to the end: `length` allocations all
// live at once.
ipu::compiler::Graph dense_chain_graph(std::size_t length);

}  // namespace testing_support
