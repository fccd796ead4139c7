#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>

namespace testing_support::sim {

// Device-side work due at a virtual time: register changes, tile contexts, tile memory, attached
// host pages. Actions run in the order of their due times; equal times keep the order in which
// they were queued. An action may queue more.
class ActionQueue {
 public:
  using Action = std::function<void()>;

  void at(std::chrono::nanoseconds when, Action action);
  // Runs every action due at or before `now`.
  void run_due(std::chrono::nanoseconds now);
  std::size_t size() const { return actions_.size(); }

 private:
  std::multimap<std::chrono::nanoseconds, Action> actions_;
};

}  // namespace testing_support::sim
