#pragma once

#include <cstddef>

// Programs that link the test allocator (every test program and the simulator build of tarvex)
// see errno set to 0 by every allocation, exception objects included.
namespace testing_support {

// While it lives, every operator new of at least `size` bytes fails with std::bad_alloc.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t size);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace testing_support
