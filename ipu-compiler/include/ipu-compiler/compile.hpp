#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu-compiler/error.hpp"
#include "ipu-compiler/graph.hpp"
#include "ipu-compiler/schedule.hpp"

namespace ipu::compiler {

// Validates the graph and the options, lays every tensor out over the first tiles, makes an
// exchange phase (when input shares must move) and a compute phase per operation, plans tile
// memory and measures each tile's peak. Throws CompileError; never changes the graph.
Schedule compile(const Graph& graph, const CompilerOptions& options);

// One started KiB per tile, between 1 and tile_count tiles. Precondition: tile_count >= 1.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// One tile's share of the tensor: ceil(bytes / number of layout tiles), in 64 bits.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// "matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax", "gelu".
std::string_view operation_name(const OpKind& kind);

// 6 for a tensor of at least 96 elements, else 1.
std::uint8_t worker_count(const Tensor& tensor);

// Refuses a transfer to its own tile or of 0 bytes ("invalid exchange transfer"), and two
// transfers to one (destination, tensor) ("multiple sends target one tensor region in an
// epoch"); the first failure in list order is thrown.
void validate_transfers(std::span<const Transfer> transfers);

// For each transfer, whether it is the first of the list to its (tensor, destination).
std::vector<bool> first_to_each_target(std::span<const Transfer> transfers);

}  // namespace ipu::compiler
