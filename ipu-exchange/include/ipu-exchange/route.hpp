#pragma once

#include <cstdint>

namespace ipu::exchange {

// The largest number of words one exchange moves.
inline constexpr std::uint32_t kMaxExchangeCount = 4148;

// Throws ExchangeError::Count unless 1 <= count <= 4148.
void validate_count(std::uint32_t count);

// The C600 route cycle model, on physical tile numbers.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 1 when the route displacement is at least 1, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles from the sender's send to the arrival at the receiver's input multiplexer (may be negative).
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace ipu::exchange
