/*
 * Writes addresses into rows that are already planned. Each patch finds the first word of one
 * instruction kind, using the same opcode masks as words.cpp, and rewrites only that word's
 * address field. finalize_point_receiver turns the receiver row from point_to_point, which starts
 * with a patch index, into an executable row.
 */
#include "ipu-exchange/patch.hpp"

#include <algorithm>

#include "ipu-exchange/error.hpp"

namespace ipu::exchange {

namespace {
constexpr std::uint32_t kReceiveWindowBase = 0x50000;
constexpr std::uint32_t kReceiveWindowLastWord = 0x1fff;
constexpr std::uint32_t kReceiveWindowFlags = 0x14000;
}  // namespace

void patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  // The address is checked before the search, so a bad address is rejected even for a row with no
  // send word. Word 0x3ffff is byte 0xffffc, the last one below 0x100000.
  if (byte_address % 4 != 0 || word_address > 0x3ffffu) throw ExchangeError::address(byte_address);
  const auto send =
      std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return (w & 0xf8000000u) == 0x78000000u; });
  if (send == row.end()) throw ExchangeError::address(byte_address);
  *send = (*send & 0xffe00007u) | ((word_address << 3) & 0x1ffff8u);
}

void patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address) {
  if (byte_address < kReceiveWindowBase || byte_address % 4 != 0) throw ExchangeError::address(byte_address);
  const std::uint32_t window_word = (byte_address - kReceiveWindowBase) / 4;
  // window_word can be at most 0x1fff, so the last byte accepted is 0x50000 + 0x1fff * 4 =
  // 0x57ffc.
  if (window_word > kReceiveWindowLastWord) throw ExchangeError::address(byte_address);
  const auto pic =
      std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return (w & 0xfc000000u) == 0x60000000u; });
  if (pic == row.end()) throw ExchangeError::address(byte_address);
  *pic = (*pic & 0xfffea000u) | kReceiveWindowFlags | window_word;
}

ExchangeRow finalize_point_receiver(const ExchangeRow& row, std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  // After word 0 is dropped, eight words remain, so the index must be below 8. The source must fit
  // the 13 bits that 0xffffe000 clears. point_to_point stores index 1, which names the XPIC delay
  // once the row is shifted.
  if (patch_index >= kRowWords - 1 || source_physical > 0x1fff)
    throw ExchangeError::schedule("point receiver patch index");
  ExchangeRow executable{};
  // Moving words 1 to 8 down one place leaves the last word zero, as executable{} already holds
  // it.
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = (executable[patch_index] & 0xffffe000u) | source_physical;
  return executable;
}

}  // namespace ipu::exchange
