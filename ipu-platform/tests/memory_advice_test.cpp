#include "ipu-platform/memory_advice.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Advice never changes what the memory holds, wherever the buffer starts and however little of a
// huge page it covers.
TEST(MemoryAdvice, KeepsTheBytesOfAnyBuffer) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{3} << 20, std::size_t{5} << 20}) {
    for (const std::size_t skew : {0, 1, 4095}) {
      std::vector<std::uint8_t> buffer(size + skew);
      std::iota(buffer.begin(), buffer.end(), std::uint8_t{7});
      const std::vector<std::uint8_t> before = buffer;
      ipu::platform::advise_huge_pages(buffer.data() + skew, size, 0);
      EXPECT_EQ(buffer, before) << size << " bytes at +" << skew;
    }
  }
}

}  // namespace
