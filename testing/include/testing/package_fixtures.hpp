#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipu-package/application.hpp"

namespace testing_support {

// A small application that passes every package rule and touches every record. Blobs: 0 is
// 4096 zeros (stored compressed), 1 is 300 random bytes and 2 is empty (both stored raw).
// Tile 5 has three segments (blob 0, blob 1, and a zero-size one on blob 2); tile 1000 shares
// blob 0. One input, one output (a name with a two-byte character) and one weight binding; a
// host exchange with pages 1 and 7 and calls "matmul" and "noop"; entry points "main" and
// "step" (7 external syncs); two device configuration writes.
ipu::package::Application small_application();

// A valid application with one tile: one segment of `bytes` at 0x4c000 (flags 7).
ipu::package::Application single_tile_application(std::vector<std::uint8_t> bytes, std::uint32_t physical_tile = 0);

// The package file that Application::write makes of `app`.
std::vector<std::uint8_t> package_bytes(const ipu::package::Application& app);

// Deterministic pseudo-random bytes (the same seed gives the same bytes).
std::vector<std::uint8_t> random_bytes(std::size_t count, std::uint64_t seed);

// Tile content that compresses partly, like code and data of a real tile: runs of zeros,
// repeated instruction-like words and random constants.
std::vector<std::uint8_t> tile_like_bytes(std::size_t count, std::uint64_t seed);

// An application of `tiles` tiles numbered 0..tiles-1, each with a code segment of its own
// tile-like content of about `bytes_per_tile` bytes and a shared zero-filled data segment.
ipu::package::Application many_tile_application(std::size_t tiles, std::size_t bytes_per_tile, std::uint64_t seed);

// An application the loader accepts: tile i is physical tile i with one segment of `sizes[i]`
// tile-like bytes at 0x4c010, where the secondary bootloader hands over; one entry point "main".
ipu::package::Application loadable_application(const std::vector<std::size_t>& sizes, std::uint64_t seed);

}  // namespace testing_support
