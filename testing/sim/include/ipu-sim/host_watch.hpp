#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// What the device has yet to do for the host (answer a mark, take a credit, finish an autoloader
// step or a tile debug instruction, stop a context, complete), and how long the host looked for
// it. The device may take up to a limit for each: a host that waits and stops looking before
// then gave up too early, unless a termination signal stopped it.
namespace testing_support::sim {

using std::chrono::nanoseconds;

struct HostWatch {
  nanoseconds began{0};
  std::optional<nanoseconds> last_seen;  // the host's last read that found it still undone

  static HostWatch from(nanoseconds now) { return HostWatch{now, std::nullopt}; }
  void look(nanoseconds now) { last_seen = now; }
};

// One thing still undone when the run ends.
struct Unfinished {
  std::string what;   // "mark 2", "autoloader step 1", "context 0 of tile 5", ...
  std::string state;  // "not answered", "busy", "not stopped", ...
  HostWatch watch;
  nanoseconds limit;  // how long the device may take
};

// "WHAT STATE, watched for U us" for each that the host looked for.
std::vector<std::string> watched_lines(const std::vector<Unfinished>& unfinished);
// "WHAT: the host stopped waiting after U us, before the device's L us" for each that the host
// stopped looking for before its limit.
std::vector<std::string> early_stops(const std::vector<Unfinished>& unfinished);

}  // namespace testing_support::sim
