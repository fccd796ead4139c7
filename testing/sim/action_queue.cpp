#include "ipu-sim/action_queue.hpp"

#include <utility>

namespace testing_support::sim {

void ActionQueue::at(std::chrono::nanoseconds when, Action action) {
  // A multimap inserts equal keys after the ones already there, which keeps queueing order.
  actions_.emplace(when, std::move(action));
}

void ActionQueue::run_due(std::chrono::nanoseconds now) {
  while (!actions_.empty() && actions_.begin()->first <= now) {
    // Taken out before it runs, so an action that queues or runs others sees a consistent queue.
    auto node = actions_.extract(actions_.begin());
    node.mapped()();
  }
}

}  // namespace testing_support::sim
