#pragma once

#include <cstdint>

#include "ipu-exchange/words.hpp"

namespace ipu::exchange {

// Writes the source byte address (a multiple of 4 below 0x100000) into the first send word of
// `row`. Throws ExchangeError::Address; on failure the row is unchanged.
void patch_sender_address(ExchangeRow& row, std::uint32_t byte_address);
// Writes the receive window index of `byte_address` (0x50000 to 0x57ffc, a multiple of 4) into the
// first PIC delay word of `row`. Throws ExchangeError::Address; on failure the row is unchanged.
void patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address);
// Drops the patch index of a point-to-point receiver row and completes the word it names with the
// sender's physical tile number. Throws ExchangeError::Schedule "point receiver patch index".
ExchangeRow finalize_point_receiver(const ExchangeRow& row, std::uint16_t source_physical);

}  // namespace ipu::exchange
