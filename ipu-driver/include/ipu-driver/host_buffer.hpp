#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ipu-driver/device.hpp"

namespace ipu::driver {

// The attach request's argument, a kernel interface.
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;
};
static_assert(sizeof(AttachBufferData) == 16);

// The largest buffer an attach request can name: its size field has 32 bits.
inline constexpr std::uint64_t kMaxHostBuffer = 0xffffffff;

// Checks made before host memory is mapped, so that memory the device could never take or the
// machine could not hold now is refused before it is populated. Invalid "host buffer too large"
// for one buffer beyond kMaxHostBuffer; Invalid "host memory of {} bytes exceeds the {} bytes of
// available memory" for a total beyond what the system reports available (or "... of physical
// memory" where it does not say).
void check_host_buffer_size(std::uint64_t size);
void check_host_memory(std::uint64_t size);

// The MemAvailable figure of a /proc/meminfo text, in bytes; nothing when the text has none.
std::optional<std::uint64_t> mem_available(std::string_view meminfo);
// That figure of this system.
std::optional<std::uint64_t> system_available_memory();

// Zero-filled, private, anonymous host memory whose pages are populated at creation (not
// locked), a piece at a time with a look for a termination signal after each. Releasing it unmaps
// it and never detaches it.
class HostBuffer {
 public:
  // Io "allocate pinned host buffer" when the mapping is refused (also for size 0); a termination
  // signal pending after any piece (DriverError::stopped) unmaps what was mapped.
  explicit HostBuffer(std::size_t size);
  HostBuffer(HostBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  HostBuffer& operator=(HostBuffer&&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() noexcept { return {data_, size_}; }
  // The bytes after a full fence, so the device's writes before it are what the host reads.
  std::span<const std::uint8_t> fenced_bytes() const noexcept;

  // Attaches the whole buffer under `index`; nothing detaches it automatically.
  void attach(const Device& device, std::uint32_t index) const;

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// Keeps `index` attached while it lives; releasing it detaches the index.
class BufferAttachment {
 public:
  BufferAttachment(const Device& device, std::uint32_t index, const std::uint8_t* address, std::size_t size);
  BufferAttachment(BufferAttachment&& other) noexcept
      : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const noexcept { return index_; }
  // Leaves the index attached and returns it: its detach is then the caller's.
  std::uint32_t release() noexcept {
    device_ = nullptr;
    return index_;
  }

 private:
  const Device* device_;
  std::uint32_t index_;
};

}  // namespace ipu::driver
