/*
 * Gives the kernel advice about a memory range through madvise: huge pages for the 2 MiB-aligned
 * middle of a large enough range, and pre-faulting for writing where the system headers define it.
 * Both ignore failure.
 */
#include "ipu-platform/memory_advice.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace ipu::platform {

void advise_huge_pages(void* data, std::size_t bytes, std::size_t min_bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  if (bytes < min_bytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down to 2 MiB: start 0x1F0000 with 0x400000 bytes gives
  // 0x200000 to 0x400000.
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // A failure leaves the small pages, which serve as well.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void advise_populate(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(data, bytes, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace ipu::platform
