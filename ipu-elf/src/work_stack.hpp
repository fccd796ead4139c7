#pragma once

// The work list of reachability: a stack on which a section stands at most once, at the place of
// its latest push. Pairs come off in the order a stack of every push would give them with the
// repeats skipped, while the stack holds one entry per section however many relocations name it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace ipu::elf::detail {

class WorkStack {
 public:
  using Pair = std::pair<std::size_t, std::uint64_t>;  // object index, section index

  // `start` holds the first flat slot of each object and, last, the number of all sections.
  explicit WorkStack(std::vector<std::size_t> start) : start_(std::move(start)), node_of_(start_.back(), kNone) {}

  bool empty() const { return top_ == kNone; }

  // A pair already on the stack moves to the top. A section index outside its object gets an
  // entry of its own each time, to be refused when it comes off.
  void push(const Pair& pair) {
    const std::size_t slot = flat_slot(pair);
    if (slot != kNone && node_of_[slot] != kNone) {
      const std::size_t node = node_of_[slot];
      if (node == top_) return;
      unlink(node);
      link_on_top(node);
      return;
    }
    nodes_.push_back(Node{pair, kNone, kNone});
    if (slot != kNone) node_of_[slot] = nodes_.size() - 1;
    link_on_top(nodes_.size() - 1);
  }

  Pair pop() {
    const std::size_t node = top_;
    unlink(node);
    const std::size_t slot = flat_slot(nodes_[node].pair);
    if (slot != kNone) node_of_[slot] = kNone;
    return nodes_[node].pair;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  struct Node {
    Pair pair;
    std::size_t below;
    std::size_t above;
  };

  std::size_t flat_slot(const Pair& pair) const {
    const auto [o, s] = pair;
    if (o + 1 >= start_.size() || s >= start_[o + 1] - start_[o]) return kNone;
    return start_[o] + static_cast<std::size_t>(s);
  }

  void unlink(std::size_t node) {
    Node& n = nodes_[node];
    if (n.above != kNone) nodes_[n.above].below = n.below;
    if (n.below != kNone) nodes_[n.below].above = n.above;
    if (top_ == node) top_ = n.below;
    n.above = n.below = kNone;
  }

  void link_on_top(std::size_t node) {
    nodes_[node].below = top_;
    if (top_ != kNone) nodes_[top_].above = node;
    top_ = node;
  }

  std::vector<std::size_t> start_;
  std::vector<std::size_t> node_of_;  // by flat slot: the pair's node while it is on the stack
  std::vector<Node> nodes_;
  std::size_t top_ = kNone;
};

}  // namespace ipu::elf::detail
