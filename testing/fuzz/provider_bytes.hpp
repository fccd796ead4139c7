#pragma once

// The bytes from which FuzzedDataProvider reads back chosen values: a harness that builds its
// records field by field gets builder-made inputs from them. The provider reads integers from the
// end of the input, first byte most significant, and bytes and strings from its start.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz_seeds {

class ProviderBytes {
 public:
  // What ConsumeIntegralInRange(min, max) returns as `value`: as many bytes as the range needs.
  void in_range(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
    const std::uint64_t range = max - min;
    int count = 0;
    while (count < 8 && (range >> (8 * count)) > 0) ++count;
    for (int i = count - 1; i >= 0; --i) back_.push_back(static_cast<std::uint8_t>((value - min) >> (8 * i)));
  }
  void boolean(bool value) { back_.push_back(value ? 1 : 0); }
  // What ConsumeBytes(values.size()) returns.
  void bytes(const std::vector<std::uint8_t>& values) { front_.insert(front_.end(), values.begin(), values.end()); }
  // What ConsumeRandomLengthString(max_length) returns: a backslash doubled, and a backslash
  // with another byte ending a shorter string.
  void string(std::string_view text, std::size_t max_length) {
    for (const char c : text) {
      front_.push_back(static_cast<std::uint8_t>(c));
      if (c == '\\') front_.push_back('\\');
    }
    if (text.size() < max_length) front_.insert(front_.end(), {'\\', '.'});
  }

  std::vector<std::uint8_t> finish() const {
    std::vector<std::uint8_t> input = front_;
    input.insert(input.end(), back_.rbegin(), back_.rend());
    return input;
  }

 private:
  std::vector<std::uint8_t> front_;
  std::vector<std::uint8_t> back_;  // in the order the provider reads them
};

}  // namespace fuzz_seeds
