#pragma once

// Reading legacy IPUIMG images (version 1): one template image shared by all tiles, a patch list
// per tile, every image sealed by a CRC-32. `Application::import_ipuimg` is the importer; these
// are the pieces it is made of.

#include <cstdint>
#include <span>
#include <string_view>

namespace ipu::package {

inline constexpr std::string_view kIpuimgMagic{"IPUIMG1\0", 8};
inline constexpr std::uint32_t kIpuimgVersion = 1;
inline constexpr std::uint64_t kIpuimgHeaderSize = 40;
inline constexpr std::uint64_t kIpuimgRecordSize = 16;
// Every imported segment carries these flags.
inline constexpr std::uint32_t kImportedSegmentFlags = 7;

// The u32 stored little-endian at `offset`; PackageError (Invalid) "truncated legacy IPUIMG"
// when the four bytes are not all inside `input`.
std::uint32_t legacy_u32(std::span<const std::uint8_t> input, std::uint64_t offset);
// Two legacy_u32 words, the low one first.
std::uint64_t legacy_u64(std::span<const std::uint8_t> input, std::uint64_t offset);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace ipu::package
