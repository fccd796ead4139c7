#pragma once

// A host side of the load protocol written by hand, so the device models can be tried with
// correct and deliberately broken sequences.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/seam.hpp"

namespace driver_test::boot {

using namespace std::chrono_literals;

inline constexpr std::size_t kTransportSize = 0x2842000;
inline constexpr std::uint32_t kParked = 0x7fffffa;

inline std::uint32_t exchange_buffer(std::uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1b804 + 0x400 * (instance - 8);
}

inline void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The bytes of tile `tile`'s image: distinct per tile and position.
inline std::vector<std::uint8_t> tile_image(std::uint32_t tile, std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + tile * 13 + 1);
  return image;
}

// Frames one tile image into `out` at `at`; returns the frame count.
inline std::uint32_t frame(std::span<std::uint8_t> out, std::size_t at, std::uint32_t tile,
                           std::span<const std::uint8_t> image) {
  const auto frames = static_cast<std::uint32_t>((image.size() + 991) / 992);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::size_t base = at + 1024 * std::size_t{i};
    put_u32(out, base, i);
    put_u32(out, base + 4, tile);
    put_u32(out, base + 8, i + 1 == frames ? 0x08000000 : 0);
    const std::size_t first = 992 * std::size_t{i};
    const std::size_t count = std::min<std::size_t>(992, image.size() - first);
    std::memcpy(out.data() + base + 16, image.data() + first, count);
    std::memset(out.data() + base + 1008, 0xff, 16);
  }
  return frames;
}

struct Plan {
  std::uint32_t tiles = 64;            // loaded, in batches of 64, tile numbers 0 up
  std::size_t image_bytes = 992 * 2;   // bytes of each tile image
  std::size_t first_tile_bytes = 0;    // bytes of tile 0's image when not 0
  std::uint32_t final_mark = 0;        // 0: the number of batches
  std::size_t bootloader_bytes = 0x400;
  // Lets a test break the batch after it was written, before the fence and the mark.
  std::function<void(std::span<std::uint8_t> transport, std::uint32_t batch)> tamper;
  // Runs after the fence, before the mark: a host that writes after fencing.
  std::function<void(std::span<std::uint8_t> transport, std::uint32_t batch)> after_fence;
  // The physical tile loaded in place of tile `index`; the index itself when not set.
  std::function<std::uint32_t(std::uint32_t index)> tile_number;
  bool fence = true;
  bool fence_before_fill = false;  // the fence comes before the batch is written
  bool fence_before_sentinel = false;  // the fence comes before the sentinel is written
  // What the host leaves in exchange buffers 0 to 7 once loaded; they hold 2 before loading.
  std::uint32_t primary_after_load = 2;
  bool park = true;
  bool restore_primary = true;  // false leaves exchange buffers 0 to 7 parked while loading
  int parked_primary = -1;      // one of exchange buffers 0 to 7 left parked while loading; -1 none
  bool whole_sentinel = true;  // false leaves one zero byte in the sentinel
};

inline void wait_zero(const ipu::driver::Device& device, std::uint32_t offset) {
  device.wait_mark(offset, 0, 10s);
}

inline void install_bootloader(const ipu::driver::Device& device, std::uint32_t tiles, std::size_t bytes) {
  device.write_config(0x2068, 0);
  for (std::size_t word = 0; word < bytes / 4; ++word) {
    device.write_config(0x2070, static_cast<std::uint32_t>(0xb0070000 + word));
    if (word % 32 == 31) (void)device.read_config(0x2068);
  }
  const auto k = static_cast<std::uint32_t>(bytes / 0x400);
  device.write_config(0x206c, 0x2000000 | k << 10);
  device.write_config(0x2068, 0x10013f);
  while ((device.read_config(0x2068) & 0x100) != 0) ipu::driver::seam::sleep_microseconds(100);
  device.write_config(0x206c, 0x209c000 | k);
  device.write_config(0x2068, (tiles - 1) << 9 | 0x13f);
  while ((device.read_config(0x2068) & 0x100) != 0) ipu::driver::seam::sleep_microseconds(100);
}

// Installs the bootloader, streams the tiles and synchronises on the final mark; the transport
// stays attached (and is detached and released on return).
inline void load(const ipu::driver::Device& device, const Plan& plan) {
  install_bootloader(device, plan.tiles, plan.bootloader_bytes);
  device.write_config(0x3044, 0x800);
  ipu::driver::HostBuffer transport(kTransportSize);
  ipu::driver::BufferAttachment attachment(device, 0, transport.data(), transport.size());
  const std::uint32_t ccsr = device.read_config(0x2000);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const bool primary = i < 8 && plan.restore_primary && static_cast<int>(i) != plan.parked_primary;
    if (plan.park || i < 8) device.write_config(exchange_buffer(i), primary ? 2 : kParked);
  }
  device.write_config(0x2000, ccsr & 0xfffffbfd);
  const auto bytes = transport.bytes_mut();
  for (std::uint32_t batch = 0; batch * 64 < plan.tiles; ++batch) {
    if (plan.fence_before_fill) ipu::driver::seam::memory_fence();
    std::fill(bytes.begin(), bytes.end(), 0);
    std::size_t offset = 0x1000;
    for (std::uint32_t slot = 0; slot < 64; ++slot) {
      const std::uint32_t tile = plan.tile_number ? plan.tile_number(batch * 64 + slot) : batch * 64 + slot;
      const std::uint32_t frames = frame(bytes, offset, tile, tile_image(tile, tile == 0 && plan.first_tile_bytes != 0 ? plan.first_tile_bytes : plan.image_bytes));
      put_u32(bytes, 8 * slot, static_cast<std::uint32_t>(offset));
      put_u32(bytes, 8 * slot + 4, frames);
      offset += 1024 * std::size_t{frames};
    }
    if (plan.tamper) plan.tamper(bytes, batch);
    if (plan.fence && !plan.fence_before_fill) ipu::driver::seam::memory_fence();
    if (plan.after_fence) plan.after_fence(bytes, batch);
    device.set_mark(1);
    wait_zero(device, 0x302c);
  }
  if (plan.fence_before_sentinel) ipu::driver::seam::memory_fence();
  std::fill(bytes.begin(), bytes.end(), 0xff);
  if (!plan.whole_sentinel) bytes[0x1000] = 0;
  if (!plan.fence_before_sentinel) ipu::driver::seam::memory_fence();
  wait_zero(device, 0x302c);
  device.set_mark(1);
  wait_zero(device, 0x302c);
  device.set_mark(plan.final_mark == 0 ? plan.tiles / 64 : plan.final_mark);
  wait_zero(device, 0x302c);
  for (std::uint32_t i = 0; i < 16; ++i)
    device.write_config(exchange_buffer(i), i < 8 ? plan.primary_after_load : 0x20820a);
  device.write_config(0x2000, ccsr);
}

}  // namespace driver_test::boot
