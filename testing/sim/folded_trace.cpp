/*
 * Folds repeated polling in a trace. A unit is one read, optionally followed by one sleep, or a
 * sleep alone. While later lines repeat the unit exactly it is counted, and the first line that
 * differs emits "N times: ..." and is then replayed. Other lines go straight to the sink. finish
 * flushes an open run at the end.
 */
#include "ipu-sim/folded_trace.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace testing_support::sim {

namespace {

bool is_read(const std::string& line) { return line.starts_with("read "); }
bool is_sleep(const std::string& line) { return line.starts_with("sleep "); }

}  // namespace

void FoldedTrace::add(std::string line) {
  if (unit_.empty()) {
    if (!is_read(line) && !is_sleep(line)) return put(line);
    // Only the line right after a read may join the unit, as its sleep.
    pairing_ = is_read(line);
    unit_.push_back(std::move(line));
    repeats_ = 1;
    return;
  }
  // exchange clears pairing_, so at most one sleep joins a read.
  if (std::exchange(pairing_, false) && is_sleep(line)) {
    unit_.push_back(std::move(line));
    return;
  }
  // partial_ holds the lines of the current repeat matched so far; the new line must equal the
  // unit line at the same position.
  const bool continues = line == unit_[partial_.size()];
  partial_.push_back(std::move(line));
  // Example: "read A", "sleep 5", "read A", "sleep 5", "write X" gives "2 times: read A; sleep 5",
  // then "write X" is replayed and emitted as is.
  if (!continues) return close_run();
  if (partial_.size() == unit_.size()) {
    ++repeats_;
    partial_.clear();
  }
}

void FoldedTrace::finish() {
  while (!unit_.empty()) close_run();
}

void FoldedTrace::close_run() {
  std::vector<std::string> unit = std::exchange(unit_, {});
  std::vector<std::string> rest = std::exchange(partial_, {});
  pairing_ = false;
  // A unit seen once is emitted line by line: the first line goes out, and the remaining lines are
  // replayed so they can start runs of their own.
  if (repeats_ == 1) {
    // A pair seen once is two lines, and its sleep may begin a run of sleeps.
    put(unit[0]);
    rest.insert(rest.begin(), std::make_move_iterator(unit.begin() + 1), std::make_move_iterator(unit.end()));
  } else {
    put(fmt::format("{} times: {}{}", repeats_, unit[0], unit.size() == 2 ? "; " + unit[1] : ""));
  }
  repeats_ = 0;
  // What followed the run may begin the next one.
  for (std::string& line : rest) add(std::move(line));
}

void FoldedTrace::put(std::string_view line) {
  sink_(line);
  sink_("\n");
}

}  // namespace testing_support::sim
