/*
 * Bounds-checked readers for binary formats, plus a little-endian store. ByteReader reads unsigned
 * integers or subranges at absolute offsets and returns nullopt when the read would pass the end.
 * ByteCursor wraps a ByteReader with a position that moves forward only when a read succeeds, so a
 * failed read leaves it where it was.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace ipu::platform {

// Bounds-checked subrange: nullopt when offset + size passes the end (overflow-safe).
inline std::optional<std::span<const std::uint8_t>> checked_subspan(std::span<const std::uint8_t> data,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t size) {
  // Checking the offset first keeps data.size() - offset from wrapping. With 10 bytes, offset 8
  // and size 3, the remaining 2 bytes are fewer than 3, so the result is nullopt. A huge offset
  // fails the first test, with no addition that could overflow.
  if (offset > data.size() || size > data.size() - offset) return std::nullopt;
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// Reads fixed-size integers at absolute offsets; every read is bounds checked.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data, bool big_endian = false)
      : data_(data), big_endian_(big_endian) {}

  std::span<const std::uint8_t> data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  bool big_endian() const { return big_endian_; }

  template <class T>
  std::optional<T> read(std::uint64_t offset) const {
    static_assert(std::is_unsigned_v<T>);
    // Uses the same overflow-free order as checked_subspan.
    if (offset > data_.size() || sizeof(T) > data_.size() - offset) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Little-endian reads start from the last byte. For the bytes 01 02 read as a u16, index 1
      // gives 0x02 and then index 0 gives 0x0201; big-endian gives 0x0102.
      std::size_t index = big_endian_ ? i : sizeof(T) - 1 - i;
      value = static_cast<T>((value << 8) | static_cast<T>(data_[static_cast<std::size_t>(offset) + index]));
    }
    return value;
  }
  std::optional<std::uint8_t> u8(std::uint64_t offset) const { return read<std::uint8_t>(offset); }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const { return read<std::uint16_t>(offset); }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const { return read<std::uint32_t>(offset); }
  std::optional<std::uint64_t> u64(std::uint64_t offset) const { return read<std::uint64_t>(offset); }
  std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t offset, std::uint64_t size) const {
    return checked_subspan(data_, offset, size);
  }

 private:
  std::span<const std::uint8_t> data_;
  bool big_endian_;
};

// Sequential reader on top of ByteReader: a cursor that advances only on success.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data, bool big_endian = false)
      : reader_(data, big_endian) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return reader_.size() - position_; }

  template <class T>
  std::optional<T> read() {
    auto value = reader_.read<T>(position_);
    // On failure the position stays put, so the caller may retry with a smaller type.
    if (value) position_ += sizeof(T);
    return value;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::uint64_t size) {
    auto span = reader_.bytes(position_, size);
    if (span) position_ += span->size();
    return span;
  }

 private:
  ByteReader reader_;
  std::size_t position_ = 0;
};

// Little-endian stores into a byte buffer, for writers of binary formats.
inline void put_u32le(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
  // Stores the least significant byte first: 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace ipu::platform
