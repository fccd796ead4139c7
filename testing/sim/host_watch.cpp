/*
 * Summarises waits that were still undone when the run ended. watched_lines states how long the
 * host watched each one, and early_stops lists those where the host gave up before the device's
 * limit. Items the host never looked at are skipped by both.
 */
#include "ipu-sim/host_watch.hpp"

#include <fmt/format.h>

namespace testing_support::sim {

namespace {

// Truncates toward zero: 1999 ns gives 1 µs.
long long micros(nanoseconds duration) { return duration.count() / 1000; }

}  // namespace

std::vector<std::string> watched_lines(const std::vector<Unfinished>& unfinished) {
  std::vector<std::string> out;
  for (const Unfinished& u : unfinished) {
    if (u.watch.last_seen)
      out.push_back(fmt::format("{} {}, watched for {} us", u.what, u.state, micros(*u.watch.last_seen - u.watch.began)));
  }
  return out;
}

std::vector<std::string> early_stops(const std::vector<Unfinished>& unfinished) {
  std::vector<std::string> out;
  for (const Unfinished& u : unfinished) {
    if (!u.watch.last_seen) continue;
    const nanoseconds watched = *u.watch.last_seen - u.watch.began;
    // Strictly shorter: a watch exactly as long as the limit is not reported.
    if (watched < u.limit)
      out.push_back(fmt::format("{}: the host stopped waiting after {} us, before the device's {} us", u.what,
                                micros(watched), micros(u.limit)));
  }
  return out;
}

}  // namespace testing_support::sim
