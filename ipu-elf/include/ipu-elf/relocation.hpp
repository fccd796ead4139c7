#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ipu::elf {

// Writes `value` into the image at `offset` as Zoredivo relocation type `relocation` wants it;
// `image_base` is the address of image byte 0. Bounds are those of the whole image. On failure
// (always a Link error) the image is unchanged.
void apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
                      std::uint64_t value, std::uint32_t image_base);

// The little-endian word at image bytes offset..offset+3, or Link "relocation outside section".
std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t offset);
// Copies `bytes` to the image at `offset`, or Link "relocation outside section" (nothing written).
void write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes);

}  // namespace ipu::elf
