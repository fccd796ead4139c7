#include "ipu-driver/handshake.hpp"

#include "ipu-driver/registers.hpp"

namespace ipu::driver {

void enable_host_access(const Device& device) { device.write_config(reg::kHostAccess, reg::kHostAccessEnable); }

BufferAttachment attach_host_page(const Device& device, std::uint32_t index, const std::uint8_t* address,
                                  std::size_t size) {
  enable_host_access(device);
  return BufferAttachment(device, index, address, size);
}

void release_application(const Device& device) {
  // Once released, the application runs on after the process: a signal that came first must keep
  // it from starting.
  stop_if_signalled();
  device.set_mark(kReleaseMark);
}

void preload_credits(const Device& device, std::uint32_t credits) { device.write_config(reg::kGs2, credits); }

void wait_credits_taken(const Device& device) { device.wait_mark(reg::kGs2, 0, kMarkTimeout); }

void give_credits(const Device& device, std::uint32_t credits) {
  preload_credits(device, credits);
  wait_credits_taken(device);
}

}  // namespace ipu::driver
