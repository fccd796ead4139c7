#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::sim {

// The trace's lines as they come, with each run of an identical read or sleep line, or of an
// identical read-then-sleep pair (a polling wait), folded into "N times: LINE" or
// "N times: READ; SLEEP"; every other line stays as it is. A line goes to the sink, newline and
// all, as soon as it is settled: only the run under way is held, so a trace of any length costs
// what one run does.
class FoldedTrace {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit FoldedTrace(Sink sink) : sink_(std::move(sink)) {}

  void add(std::string line);
  // The trace ends: the run under way goes to the sink.
  void finish();

 private:
  void close_run();
  void put(std::string_view line);

  Sink sink_;
  std::vector<std::string> unit_;     // what repeats: one line, or a read and the sleep after it
  std::size_t repeats_ = 0;           // whole units so far
  std::vector<std::string> partial_;  // the lines after them, as far as they begin the unit again
  bool pairing_ = false;              // the unit is a read that the next line may pair with a sleep
};

}  // namespace testing_support::sim
