/*
 * Patches relocation results into a section image: `apply_relocation` picks a field layout by
 * relocation type, checks that the value fits that field, and writes it little-endian through
 * `write_le`, `merge_u32` or a direct byte store. `write` and `read_u32` are the only places that
 * touch the image by offset, and both go through `inside`, so an offset past the section becomes a
 * link error rather than a stray write. Every value that does not fit goes to `unrepresentable`,
 * which throws a link error naming the type and the value that failed.
 */
#include "ipu-elf/relocation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ipu-elf/error.hpp"

namespace ipu::elf {

namespace {

// Checks `offset` first so that `size - offset` cannot wrap; for size 8, offset 6, length 4 the
// remaining 2 bytes are too few and the call is refused.
bool inside(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

[[noreturn]] void unrepresentable(std::uint32_t type, std::uint64_t shown) {
  throw ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown));
}

template <std::size_t N>
void write_le(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t value) {
  std::array<std::uint8_t, N> bytes;
  // Least significant byte first: 0x1234 with N = 2 gives the bytes 34 12.
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write(image, offset, bytes);
}

// Read-modify-write of the 32-bit word at `offset`: the bits of `mask` take `bits`.
void merge_u32(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t mask, std::uint32_t bits) {
  const std::uint32_t word = read_u32(image, offset);
  write_le<4>(image, offset, (word & ~mask) | (bits & mask));
}

// value / scale for a value that must be a multiple of `scale` and give a quotient <= `max`.
std::uint64_t scaled(std::uint32_t type, std::uint64_t value, std::uint64_t scale, std::uint64_t max) {
  if (value % scale != 0) unrepresentable(type, value);
  const std::uint64_t quotient = value / scale;
  if (quotient > max) unrepresentable(type, quotient);
  return quotient;
}

}  // namespace

// Assembles the four bytes in little-endian order, matching what `write_le` stores.
std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (!inside(image.size(), offset, 4)) throw ElfError::link("relocation outside section");
  return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 | static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

void write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (!inside(image.size(), offset, bytes.size())) throw ElfError::link("relocation outside section");
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

void apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
                      std::uint64_t value, std::uint32_t image_base) {
  const std::uint32_t t = relocation;
  switch (relocation) {
    case 0:
      return;
    case 1:
      // This case stores through `image[offset]` directly rather than through `write`, so it
      // checks the bounds itself.
      if (value > 0xff || offset >= image.size()) unrepresentable(t, value);
      image[offset] = static_cast<std::uint8_t>(value);
      return;
    case 2:
      if (value > 0xffff) unrepresentable(t, value);
      return write_le<2>(image, offset, value);
    case 3:
      if (value >= 0x100000) unrepresentable(t, value);
      return merge_u32(image, offset, 0xfffff, static_cast<std::uint32_t>(value));
    case 4:
      if (value > 0xffffffff) unrepresentable(t, value);
      return write_le<4>(image, offset, value);
    case 5:
      return write_le<8>(image, offset, value);
    case 6: {
      // Checked before subtracting, so the unsigned difference cannot wrap to a huge value.
      if (value < image_base) unrepresentable(t, value);
      const std::uint64_t difference = value - image_base;
      if (difference % 4 != 0) unrepresentable(t, difference);
      const std::uint64_t quotient = difference / 4;
      if (quotient > 0xffff) unrepresentable(t, quotient);
      return write_le<2>(image, offset, quotient);
    }
    case 7:
      // `scaled` already limits the quotient to 0x3ffff, so the mask keeps all of it and leaves
      // the word's upper bits alone; a value of 0x10 stores 4.
      return merge_u32(image, offset, 0x3ffff, static_cast<std::uint32_t>(scaled(t, value, 4, 0x3ffff)));
    case 8:
      return merge_u32(image, offset, 0x7ffff, static_cast<std::uint32_t>(scaled(t, value, 4, 0x7ffff)));
    case 9: {
      if (value % 4 != 0 || value < image_base) unrepresentable(t, value);
      const std::uint64_t q = (value - image_base) / 4;
      if (q > 0xffff) unrepresentable(t, q);
      // The 16-bit quotient is split: its low 12 bits go to bits 0-11 and its next 4 bits to bits
      // 16-19; q = 0xabcd gives 0x000a0bcd, which is exactly what the mask 0x000f0fff lets
      // through.
      const auto bits = static_cast<std::uint32_t>((q & 0xfff) | ((q >> 12) & 0xf) << 16);
      return merge_u32(image, offset, 0x000f0fff, bits);
    }
    case 14:
      // Cases 14, 15 and 16 differ only in the scale: the value must be a multiple of 8, 16 or 32
      // and the quotient must fit 16 bits.
      return write_le<2>(image, offset, scaled(t, value, 8, 0xffff));
    case 15:
      return write_le<2>(image, offset, scaled(t, value, 16, 0xffff));
    case 16:
      return write_le<2>(image, offset, scaled(t, value, 32, 0xffff));
    case 17:
      if (value >= 0x200000) unrepresentable(t, value);
      return merge_u32(image, offset, 0x1fffff, static_cast<std::uint32_t>(value));
    default:
      throw ElfError::link(fmt::format("unknown Zoredivo relocation {}", relocation));
  }
}

}  // namespace ipu::elf
