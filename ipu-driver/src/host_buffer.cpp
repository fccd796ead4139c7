#include "ipu-driver/host_buffer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipu-driver/seam.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/memory_advice.hpp"

namespace ipu::driver {

namespace {

// Bytes of physical memory, or no bound when the system does not say.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = 0;
  if (pages <= 0 || page_size <= 0 ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes))
    return UINT64_MAX;
  return bytes;
}

// Makes the pages present and zero a piece at a time and looks after each piece, the last too:
// a few gigabytes take seconds, and a run that a signal stops meanwhile, or stopped before, goes
// no further with the memory.
void populate_zeroed(std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += kBytesPerStopLook) {
    const std::size_t length = std::min(kBytesPerStopLook, size - at);
    ipu::platform::advise_populate(data + at, length);
    std::memset(data + at, 0, length);
    stop_if_signalled();
  }
}

}  // namespace

void check_host_buffer_size(std::uint64_t size) {
  if (size > kMaxHostBuffer) throw DriverError::invalid("host buffer too large");
}

void check_host_memory(std::uint64_t size) {
  // Populating more than is available ends in the out-of-memory killer, not in a failed mapping.
  if (const std::optional<std::uint64_t> available = seam::available_memory()) {
    if (size > *available) {
      throw DriverError::invalid(
          fmt::format("host memory of {} bytes exceeds the {} bytes of available memory", size, *available));
    }
    return;
  }
  const std::uint64_t physical = physical_memory();
  if (size > physical) {
    throw DriverError::invalid(
        fmt::format("host memory of {} bytes exceeds the {} bytes of physical memory", size, physical));
  }
}

HostBuffer::HostBuffer(std::size_t size) : data_(nullptr), size_(0) {
  void* memory = seam::map(size, kMapReadWrite, kMapPrivateAnonymous, -1, 0);
  if (memory == nullptr) {
    const int error = errno;
    throw_io_error("allocate pinned host buffer", error);
  }
  data_ = static_cast<std::uint8_t*>(memory);
  size_ = size;
  try {
    populate_zeroed(data_, size_);
  } catch (...) {
    seam::unmap(data_, size_);
    throw;
  }
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) seam::unmap(data_, size_);
}

std::span<const std::uint8_t> HostBuffer::fenced_bytes() const noexcept {
  seam::memory_fence();
  return bytes();
}

void HostBuffer::attach(const Device& device, std::uint32_t index) const { device.attach_buffer(index, data_, size_); }

void Device::attach_buffer(std::uint32_t index, const std::uint8_t* address, std::size_t size) const {
  check_host_buffer_size(size);
  if (size == 0) throw DriverError::invalid("empty host buffer");
  const AttachBufferData data{
      .index = index, .size = static_cast<std::uint32_t>(size), .address = reinterpret_cast<std::uintptr_t>(address)};
  ioctl_pointer(request::kAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const noexcept {
  // Detaching an index that holds nothing is harmless, so the result is not looked at.
  (void)seam::ioctl(fd(), request::kDetachHostBuffer, index);
}

void Device::detach_all_buffers() const { ioctl_value(request::kDetachAllHostBuffers, 0, "detach all host buffers"); }

BufferAttachment::BufferAttachment(const Device& device, std::uint32_t index, const std::uint8_t* address,
                                   std::size_t size)
    : device_(&device), index_(index) {
  device.attach_buffer(index, address, size);
}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) device_->detach_buffer(index_);
}

}  // namespace ipu::driver
