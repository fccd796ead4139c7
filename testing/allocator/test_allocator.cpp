// The allocator of the test programs. A successful allocation may still change errno: here every
// allocation sets it to 0, the allocation of an exception object included, so an error number
// read after an allocation shows up in a message as "(os error 0)". A test may also make large
// allocations fail, to see what a failure half-way leaves behind.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "testing/test_allocator.hpp"

namespace {

std::size_t failing_size = 0;  // 0: nothing fails

void* allocate(std::size_t size) noexcept {
  if (failing_size != 0 && size >= failing_size) return nullptr;
  void* memory = std::malloc(size == 0 ? 1 : size);
  errno = 0;
  return memory;
}

void* allocate_or_throw(std::size_t size) {
  void* memory = allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

using AllocateException = void* (*)(std::size_t) noexcept;

}  // namespace

namespace testing_support {

FailLargeAllocations::FailLargeAllocations(std::size_t size) : previous_(failing_size) { failing_size = size; }

FailLargeAllocations::~FailLargeAllocations() { failing_size = previous_; }

}  // namespace testing_support

// An exception object is allocated before the operand of a throw is evaluated, so its allocation
// clobbers the error number too, and code that reads it too late fails its tests.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  static const auto next = reinterpret_cast<AllocateException>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  if (next == nullptr) std::abort();
  void* memory = next(size);
  errno = 0;
  return memory;
}

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
