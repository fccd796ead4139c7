#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ipu::compiler {

// Plain indexes into a graph's `tensors` and `ops`; written as bare integers.
using TensorId = std::size_t;
using OpId = std::size_t;

using Shape = std::vector<std::size_t>;

enum class DType : std::uint8_t { F32 };

// Bytes per element.
constexpr std::uint32_t dtype_size(DType) noexcept { return 4; }

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

// The operation kinds, in their fixed order (the variant index).
namespace op {
struct MatMul {
  bool operator==(const MatMul&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};
struct Mul {
  bool operator==(const Mul&) const = default;
};
struct Reshape {
  Shape shape;
  bool operator==(const Reshape&) const = default;
};
struct Transpose {
  std::vector<std::size_t> permutation;
  bool operator==(const Transpose&) const = default;
};
struct LayerNorm {
  float epsilon = 0.0F;
  bool operator==(const LayerNorm&) const = default;
};
struct Softmax {
  std::size_t axis = 0;
  bool operator==(const Softmax&) const = default;
};
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
}  // namespace op

using OpKind = std::variant<op::MatMul, op::Add, op::Mul, op::Reshape, op::Transpose, op::LayerNorm,
                            op::Softmax, op::Gelu>;

struct Tensor {
  TensorId id = 0;
  std::string name;
  DType dtype = DType::F32;
  Shape shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  // The product of the dimensions (1 for an empty shape). Saturates at the largest u64: a
  // tensor that large can never be placed, and the planner refuses it.
  std::uint64_t elements() const noexcept;
  // elements × element size, saturating the same way.
  std::uint64_t bytes() const noexcept;

  bool operator==(const Tensor&) const = default;
};

struct Op {
  OpId id = 0;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output = 0;

  bool operator==(const Op&) const = default;
};

// An operator graph over f32 tensors. Builders check the ids and shapes they are given and
// throw CompileError (kind Graph) without changing the graph when a check fails. Every
// operation reads existing tensors, so `ops` is always in dependency order.
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Appends a tensor as given; checks nothing (validate refuses bad shapes).
  TensorId tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer);
  TensorId input(std::string name, Shape shape);
  TensorId weight(std::string name, Shape shape);

  // Appends the output tensor, then the operation; returns the output tensor's id.
  // "{name}: unknown input" when an input id names no tensor.
  TensorId op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape shape);

  // Element-wise operation on two operands of equal shape.
  TensorId binary(std::string name, OpKind kind, TensorId left, TensorId right);
  TensorId add(std::string name, TensorId left, TensorId right);
  TensorId matmul(std::string name, TensorId left, TensorId right);
  TensorId transpose(std::string name, TensorId input, std::vector<std::size_t> permutation);
  TensorId layer_norm(std::string name, TensorId input, float epsilon);
  TensorId softmax(std::string name, TensorId input, std::size_t axis);
  TensorId gelu(std::string name, TensorId input);

  // Marks a tensor as a graph output (again appends it when marked twice).
  // "invalid output {id}" when the id names no tensor.
  void mark_output(TensorId tensor);

  // Checks the tensors, the operations and the outputs; throws the first failure.
  void validate() const;

  bool operator==(const Graph&) const = default;
};

// "[32, 64]": how shapes appear in messages.
std::string format_shape(const Shape& shape);

}  // namespace ipu::compiler
