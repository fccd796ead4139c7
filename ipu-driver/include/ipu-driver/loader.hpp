#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-package/application.hpp"

namespace ipu::driver {

// Exchange buffer control registers.
namespace xb {
inline constexpr std::size_t kInstances = 16;
inline constexpr std::size_t kPrimaryInstances = 8;

// The configuration offset of instance 0 to 15.
constexpr std::uint32_t address(std::size_t instance) {
  return instance < kPrimaryInstances ? 0x5404u + 0x400u * static_cast<std::uint32_t>(instance)
                                      : 0x1b804u + 0x400u * static_cast<std::uint32_t>(instance - kPrimaryInstances);
}

// The 6-bit request id repeated in four fields above bit 1.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t w = request_id & 0x3f;
  return 2u | w << 3 | w << 9 | w << 15 | w << 21;
}

inline constexpr std::uint32_t kParked = control(0x3f);
}  // namespace xb

// The secondary bootloader and where it goes.
inline constexpr std::uint32_t kBootloaderAddress = 0x4c000;
inline constexpr std::size_t kBootloaderLimit = 0x1000;
inline constexpr std::size_t kBootloaderBlock = 0x400;
inline constexpr std::chrono::nanoseconds kAutoloaderTimeout = std::chrono::seconds(2);
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;

// Tile frames: a 16-byte header, 992 payload bytes and 16 bytes of 0xff.
inline constexpr std::size_t kFrameSize = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameHeader = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;

// The transport buffer and its batches.
inline constexpr std::size_t kTransportSize = 0x2842000;
inline constexpr std::size_t kDescriptorArea = 0x1000;
inline constexpr std::size_t kBatchTiles = 64;
inline constexpr std::size_t kMaxTiles = 0x800;
inline constexpr std::uint32_t kTransportIndex = 0;
// Every tile image begins where the secondary bootloader hands over, and is at least this long.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4c010;
inline constexpr std::size_t kMinimumTileImage = 0x4134;

// The number of frames of an image of `image_bytes` bytes.
constexpr std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + kFramePayload - 1) / kFramePayload;
}

// The frames of one tile image; Invalid "cannot frame empty tile image" for an empty one.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

// Parks the exchange buffers and clears ccsr bits 0x402 while tiles are loaded; releasing it
// writes the operational values and the saved ccsr back, ignoring a failing write.
class ExchangeBufferGuard {
 public:
  explicit ExchangeBufferGuard(const Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  // Instances 0 to 7 back to their operational value; 8 to 15 stay parked.
  void restore_primary() const;
  // All sixteen instances, then ccsr.
  void restore_all() const;

  const std::array<std::uint32_t, xb::kInstances>& operational() const noexcept { return operational_; }
  std::uint32_t saved_ccsr() const noexcept { return saved_ccsr_; }

 private:
  const Device& device_;
  std::array<std::uint32_t, xb::kInstances> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

// Puts an application onto an initialised device: installs the secondary bootloader through the
// hardware autoloader, streams the tiles in batches of 64 through a pinned transport buffer and
// brings the application to its initial synchronisation. Lives for one load.
class Loader {
 public:
  // Takes the secondary bootloader out of a bootloader ELF file (32- or 64-bit).
  Loader(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  // The padded image: a multiple of 0x400 bytes, at most 0x1000.
  std::span<const std::uint8_t> bootloader() const noexcept { return bootloader_; }

  void install_bootloader(std::size_t tile_count) const;
  // `final_mark` is the mark of the initial synchronisation; 0 means the number of batches.
  void load(const ipu::package::Application& app, std::uint32_t final_mark) const;

 private:
  const Device& device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace ipu::driver
