/*
 * Implements the seam functions on Linux with POSIX calls: device open, close and ioctl, mmap and
 * munmap, volatile 32-bit register access, the monotonic clock, sleeping, a full fence and memory
 * queries.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-driver/seam.hpp"

namespace ipu::driver::seam {

// The seam's portable constants must equal the Linux values, since the functions below pass them
// to the system calls unchanged.
static_assert((O_RDWR | O_CLOEXEC) == kDeviceOpenFlags);
static_assert((PROT_READ | PROT_WRITE) == kMapReadWrite);
static_assert(MAP_SHARED == kMapShared);
static_assert((MAP_PRIVATE | MAP_ANONYMOUS) == kMapPrivateAnonymous);

int open_device(const char* path, int flags) { return ::open(path, flags); }

int close_device(int fd) { return ::close(fd); }

int ioctl(int fd, unsigned long request, std::uintptr_t argument) { return ::ioctl(fd, request, argument); }

void* map(std::size_t length, int protection, int flags, int fd, std::int64_t offset) {
  void* address = ::mmap(nullptr, length, protection, flags, fd, static_cast<off_t>(offset));
  // MAP_FAILED is reported to callers as nullptr.
  return address == MAP_FAILED ? nullptr : address;
}

int unmap(void* address, std::size_t length) { return ::munmap(address, length); }

std::uint32_t load32(const volatile std::uint32_t* address) { return *address; }

void store32(volatile std::uint32_t* address, std::uint32_t value) { *address = value; }

std::chrono::nanoseconds now() {
  timespec time{};
  ::clock_gettime(CLOCK_MONOTONIC, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

void sleep_microseconds(std::uint32_t microseconds) {
  // Splits microseconds into seconds and nanoseconds, so 1500000 becomes {1, 500000000}. nanosleep
  // stores the unslept time in remaining, so a retry sleeps only the rest, and any error other
  // than EINTR ends the loop.
  timespec remaining{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  // Signals are blocked during device runs; resume after any interruption all the same.
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void memory_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

long page_size() { return ::sysconf(_SC_PAGESIZE); }

std::optional<std::uint64_t> available_memory() { return system_available_memory(); }

}  // namespace ipu::driver::seam
