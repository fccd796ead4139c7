#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// The only way the driver reaches the kernel. The program links the Linux implementation
// (library ipu-driver-linux); tests link the simulated device instead. The choice is made at
// link time, so there is no indirection on the register path.
namespace ipu::driver::seam {

// open(2): a descriptor, or -1 with errno set.
int open_device(const char* path, int flags);
// close(2).
int close_device(int fd);
// ioctl(2) with an integer or address argument: the call's own return value, errno set when it
// fails.
int ioctl(int fd, unsigned long request, std::uintptr_t argument);
// mmap(2) at an address of the system's choice: the mapping, or nullptr with errno set.
void* map(std::size_t length, int protection, int flags, int fd, std::int64_t offset);
// munmap(2).
int unmap(void* address, std::size_t length);

// One volatile 32-bit access to a mapped register, no fence.
std::uint32_t load32(const volatile std::uint32_t* address);
void store32(volatile std::uint32_t* address, std::uint32_t value);

// The monotonic clock, and a sleep of at least the given time.
std::chrono::nanoseconds now();
void sleep_microseconds(std::uint32_t microseconds);

// A full, sequentially consistent fence: host memory writes before it are visible to the device
// before any register access after it.
void memory_fence();
// The system page size (sysconf(_SC_PAGESIZE)); -1 with errno set when it cannot be read.
long page_size();
// Bytes of memory the system reports available for new allocations without swapping
// (MemAvailable of /proc/meminfo); nothing when it does not say.
std::optional<std::uint64_t> available_memory();

}  // namespace ipu::driver::seam
