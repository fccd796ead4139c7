#pragma once

// Peak heap bytes of a piece of code, counted through the sanitizer allocator's hooks; without
// them HEAP_PEAK_MEASURED is not defined and the tests that need it skip.

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_PEAK_MEASURED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(HEAP_PEAK_MEASURED)
#define HEAP_PEAK_MEASURED 1
#endif

#ifdef HEAP_PEAK_MEASURED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace testing_support {

struct HeapCount {
  bool counting = false;
  std::size_t live = 0;
  std::size_t peak = 0;
};

inline HeapCount& heap_count() {
  static HeapCount count;
  return count;
}

// The allocator keeps every hook it is given for the rest of the process, so they are given once
// and count only while a measurement runs.
inline void install_heap_hooks() {
  static const bool installed = [] {
    return __sanitizer_install_malloc_and_free_hooks(
               [](const volatile void*, std::size_t size) {
                 HeapCount& c = heap_count();
                 if (!c.counting) return;
                 c.live += size;
                 if (c.live > c.peak) c.peak = c.live;
               },
               [](const volatile void* p) {
                 HeapCount& c = heap_count();
                 if (!c.counting) return;
                 std::size_t size = __sanitizer_get_allocated_size(p);
                 c.live = size > c.live ? 0 : c.live - size;
               }) != 0;
  }();
  (void)installed;
}

// The most heap `body` held at once beyond what was live before it.
template <class F>
std::size_t heap_peak(F&& body) {
  install_heap_hooks();
  heap_count() = {.counting = true};
  try {
    body();
  } catch (...) {
    heap_count().counting = false;
    throw;
  }
  heap_count().counting = false;
  return heap_count().peak;
}

}  // namespace testing_support
#endif
