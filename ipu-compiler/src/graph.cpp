/*
 * Builds a dataflow graph in which every tensor and every op is identified by its index in its own
 * vector. Inputs and weights add bare tensors. Each operation builder checks that its inputs
 * exist, works out the output shape and then calls op(), which records the op and adds one
 * intermediate tensor whose producer is that op. mark_output flags the results, and validate()
 * checks the id, shape, producer and output rules again over the whole graph.
 */
#include "ipu-compiler/graph.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu-compiler/error.hpp"

namespace ipu::compiler {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// When the product overflows, the result sticks at the u64 maximum instead of wrapping, so a huge
// shape never reports a small size.
std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMaxU64 : product;
}

}  // namespace

// The count starts at 1, so an empty shape gives 1 and any zero dimension gives 0.
std::uint64_t Tensor::elements() const noexcept {
  std::uint64_t count = 1;
  for (std::size_t dimension : shape) count = saturating_multiply(count, dimension);
  return count;
}

std::uint64_t Tensor::bytes() const noexcept { return saturating_multiply(elements(), dtype_size(dtype)); }

std::string format_shape(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

TensorId Graph::tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer) {
  // The id is the tensor's index in tensors, and validate() checks that these stay equal.
  TensorId id = tensors.size();
  // Every tensor made here has the type F32.
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, Shape shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, Shape shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

TensorId Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape shape) {
  for (TensorId input : inputs) {
    if (input >= tensors.size()) throw CompileError::graph(fmt::format("{}: unknown input", name));
  }
  // The op's id is taken before the output tensor is made, so that tensor's producer already names
  // this op when validate() compares them.
  OpId id = ops.size();
  // The name is copied here because the op itself still needs it a few lines further down.
  TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

TensorId Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  if (left >= tensors.size() || right >= tensors.size()) {
    throw CompileError::graph(fmt::format("{}: unknown input", name));
  }
  // The two shapes must match exactly, since nothing here broadcasts.
  if (tensors[left].shape != tensors[right].shape) {
    throw CompileError::graph(fmt::format("{}: binary shapes differ", name));
  }
  Shape shape = tensors[left].shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

TensorId Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), op::Add{}, left, right);
}

TensorId Graph::matmul(std::string name, TensorId left, TensorId right) {
  if (left >= tensors.size() || right >= tensors.size()) {
    throw CompileError::graph(fmt::format("{}: unknown input", name));
  }
  const Shape& l = tensors[left].shape;
  const Shape& r = tensors[right].shape;
  // Both operands must be rank 2 with equal inner sizes: [2,3] x [3,4] gives [2,4], and [2,3] x
  // [4,3] throws.
  if (l.size() != 2 || r.size() != 2 || l[1] != r[0]) {
    throw CompileError::graph(
        fmt::format("{}: incompatible matmul {} x {}", name, format_shape(l), format_shape(r)));
  }
  Shape shape{l[0], r[1]};
  return op(std::move(name), op::MatMul{}, {left, right}, std::move(shape));
}

TensorId Graph::transpose(std::string name, TensorId input, std::vector<std::size_t> permutation) {
  if (input >= tensors.size()) throw CompileError::graph(fmt::format("{}: unknown input", name));
  const Shape& in = tensors[input].shape;
  // The permutation must have the input's rank and use each axis exactly once, so [0,0,1] fails
  // when the repeated 0 is seen. For an input of [2,3,4], the permutation [2,0,1] gives the shape
  // [4,2,3].
  std::vector<bool> seen(in.size(), false);
  bool valid = permutation.size() == in.size();
  for (std::size_t axis : permutation) {
    if (!valid) break;
    valid = axis < in.size() && !seen[axis];
    if (valid) seen[axis] = true;
  }
  if (!valid) throw CompileError::graph(fmt::format("{}: invalid transpose permutation", name));
  Shape shape;
  shape.reserve(permutation.size());
  for (std::size_t axis : permutation) shape.push_back(in[axis]);
  return op(std::move(name), op::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

TensorId Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  if (input >= tensors.size()) throw CompileError::graph(fmt::format("{}: unknown input", name));
  Shape shape = tensors[input].shape;
  return op(std::move(name), op::LayerNorm{epsilon}, {input}, std::move(shape));
}

TensorId Graph::softmax(std::string name, TensorId input, std::size_t axis) {
  if (input >= tensors.size()) throw CompileError::graph(fmt::format("{}: unknown input", name));
  if (axis >= tensors[input].shape.size()) {
    throw CompileError::graph(fmt::format("{}: softmax axis out of range", name));
  }
  Shape shape = tensors[input].shape;
  return op(std::move(name), op::Softmax{axis}, {input}, std::move(shape));
}

TensorId Graph::gelu(std::string name, TensorId input) {
  if (input >= tensors.size()) throw CompileError::graph(fmt::format("{}: unknown input", name));
  Shape shape = tensors[input].shape;
  return op(std::move(name), op::Gelu{}, {input}, std::move(shape));
}

void Graph::mark_output(TensorId id) {
  if (id >= tensors.size()) throw CompileError::graph(fmt::format("invalid output {}", id));
  // Marking the same tensor twice adds it to outputs twice.
  tensors[id].kind = TensorKind::Output;
  outputs.push_back(id);
}

void Graph::validate() const {
  for (std::size_t index = 0; index < tensors.size(); ++index) {
    const Tensor& t = tensors[index];
    // An empty shape or a zero dimension is only rejected here, because the builders accept both.
    bool has_zero = std::find(t.shape.begin(), t.shape.end(), std::size_t{0}) != t.shape.end();
    if (t.id != index || t.shape.empty() || has_zero) {
      throw CompileError::graph(fmt::format("invalid tensor {}", t.name));
    }
  }
  for (std::size_t index = 0; index < ops.size(); ++index) {
    const Op& o = ops[index];
    bool inputs_exist =
        std::all_of(o.inputs.begin(), o.inputs.end(), [&](TensorId input) { return input < tensors.size(); });
    // Each op must point at an existing output tensor whose producer points back at that same op.
    if (o.id != index || !inputs_exist || o.output >= tensors.size() || tensors[o.output].producer != o.id) {
      throw CompileError::graph(fmt::format("invalid op {}", o.name));
    }
  }
  // A graph with no marked outputs is rejected.
  if (outputs.empty()) throw CompileError::graph("graph has no outputs");
  for (TensorId output : outputs) {
    if (output >= tensors.size()) throw CompileError::graph(fmt::format("invalid output {}", output));
  }
}

}  // namespace ipu::compiler
