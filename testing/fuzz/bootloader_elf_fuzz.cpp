/*
 * Feeds arbitrary bytes to the driver's bootloader loader on a freshly reset simulated device. A
 * run aborts when an accepted image breaks its size rules, differs from what the simulator
 * received, or leaves violations, open descriptors or mappings behind. The seeds are ELF
 * executables whose load segments start at kBootloaderAddress.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-driver/loader.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-sim/simulator.hpp"
#include "quiet_logs.hpp"
#include "testing/elf_builder.hpp"
#include "testing/shared_bytes.hpp"

namespace {

using testing_support::ElfBuilder;
using testing_support::ElfOptions;

std::vector<std::uint8_t> counting_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // Byte i is i*7+1 cut to eight bits, so i = 0 gives 1, 1 gives 8 and 37 gives 260, stored as 4;
  // neighbouring bytes always differ by 7 modulo 256.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

fuzz_seeds::Bytes bootloader_elf(std::size_t bytes, bool elf64) {
  ElfBuilder builder(ElfOptions{.elf64 = elf64, .type = 2, .entry = ipu::driver::kBootloaderAddress});
  builder.add_load(ipu::driver::kBootloaderAddress, counting_bytes(bytes));
  return builder.build().bytes;
}

fuzz_seeds::Bytes two_segments() {
  ElfBuilder builder(ElfOptions{.type = 2, .entry = ipu::driver::kBootloaderAddress});
  builder.add_load(ipu::driver::kBootloaderAddress, counting_bytes(0x100), 0x800);
  builder.add_load(0x60000, counting_bytes(0x100));
  return builder.build().bytes;
}

}  // namespace

std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {bootloader_elf(0x400, false), bootloader_elf(0x401, true), two_segments(),
          bootloader_elf(ipu::driver::kBootloaderLimit + 1, false)};
}

// A segment far beyond the secondary bootloader's room; load segments over the same bytes.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  return {bootloader_elf(std::size_t{1} << 24, false),
          testing_support::overlapping_segments_elf(512, 0x10000, ipu::driver::kBootloaderAddress)};
}

// Any bytes as a bootloader ELF: refused with the driver's error, or an image the autoloader of
// a fresh simulated device takes without a protocol violation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reference is kept so that the simulator's state can still be checked after the device in
  // the inner block is gone.
  auto& sim = testing_support::sim::reset();
  {
    const ipu::driver::Device device = ipu::driver::Device::open("/dev/ipu0");
    std::optional<ipu::driver::Loader> loader;
    try {
      // Only construction is guarded. A file the driver refuses ends the run here, before the
      // checks that follow the block.
      loader.emplace(device, std::span(data, size));
    } catch (const ipu::platform::Error&) {
      return 0;
    }
    const std::span<const std::uint8_t> image = loader->bootloader();
    if (image.empty() || image.size() % ipu::driver::kBootloaderBlock != 0 ||
        image.size() > ipu::driver::kBootloaderLimit) {
      std::abort();
    }
    loader->install_bootloader(ipu::driver::kBatchTiles);
    // The bytes the simulated device received must equal the image byte for byte, including its
    // length.
    if (!std::equal(image.begin(), image.end(), sim.bootloader().begin(), sim.bootloader().end())) std::abort();
  }
  // This runs after the block closes, so the loader and the device are already destroyed and
  // whatever they opened or mapped must have been returned.
  if (!sim.violations().empty() || sim.open_descriptors() != 0 || sim.live_mappings() != 0) std::abort();
  return 0;
}
