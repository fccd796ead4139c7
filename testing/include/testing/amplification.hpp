#pragma once

// The rule every reader keeps: its peak heap grows no faster than its input and stays inside
// 64 MiB + 16 x the input bytes. A hostile input is built at two sizes, about 1x and 4x, and read
// at each; the peaks are compared. Needs the sanitizer allocator's hooks (HEAP_PEAK_MEASURED).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/heap_peak.hpp"

namespace testing_support {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

#ifdef HEAP_PEAK_MEASURED
// Reads the input `build(count)` makes with `read` (which may throw, as a refusal does) at
// `count` and `count4`, and checks the peaks against the rule. `expected` is what `read`
// returns at both sizes (an error text, say).
template <class Build, class Read>
void expect_peak_follows_input(Build&& build, Read&& read, std::uint32_t count, std::uint32_t count4,
                               const std::string& expected) {
  std::size_t sizes[2];
  std::size_t peaks[2];
  const std::uint32_t counts[2] = {count, count4};
  for (int i = 0; i < 2; ++i) {
    const auto input = build(counts[i]);
    sizes[i] = input.size();
    std::string result;
    peaks[i] = heap_peak([&] { result = read(input); });
    EXPECT_EQ(result, expected) << counts[i];
    EXPECT_LE(peaks[i], 64 * kMiB + 16 * sizes[i]) << "peak heap bytes of an input of " << sizes[i] << " bytes";
  }
  EXPECT_GE(sizes[1], 3 * sizes[0]) << "the larger input is about four times the smaller";
  EXPECT_LE(sizes[1], 5 * sizes[0]) << "the larger input is about four times the smaller";
  EXPECT_LE(peaks[1], 4 * peaks[0] + 16 * kMiB) << "peaks " << peaks[0] << " and " << peaks[1];
}
#endif

}  // namespace testing_support
