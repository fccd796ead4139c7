/*
 * Each factory fixes the kind, the carried value, the reason pointer and the formatted message
 * together, so that what value(), reason() and what the message show always agree. debug() renders
 * the kind and value again from the stored fields, without the message.
 */
#include "ipu-exchange/error.hpp"

#include <fmt/format.h>

#include "ipu-exchange/route.hpp"

namespace ipu::exchange {

// reason_ keeps the pointer it is given and copies no text, so the text must outlive the error.
// That holds for the string literals passed to schedule().
ExchangeError::ExchangeError(Kind kind, std::uint32_t value, const char* reason, std::string message)
    : platform::Error(std::move(message)), kind_(kind), value_(value), reason_(reason) {}

ExchangeError ExchangeError::tile(std::uint16_t logical) {
  // Every kind except Schedule passes "" as its reason, so for them operator== compares only kind
  // and value.
  return ExchangeError(Kind::Tile, logical, "", fmt::format("logical tile {} is out of range", logical));
}

ExchangeError ExchangeError::duplicate_tile() {
  return ExchangeError(Kind::DuplicateTile, 0, "", "exchange endpoints must be distinct");
}

ExchangeError ExchangeError::count(std::uint32_t count) {
  // The bound in the text comes from kMaxExchangeCount, e.g. count 0 gives "exchange count 0 is
  // outside 1..=4148".
  return ExchangeError(Kind::Count, count, "",
                       fmt::format("exchange count {} is outside 1..={}", count, kMaxExchangeCount));
}

ExchangeError ExchangeError::receiver_set() {
  return ExchangeError(Kind::ReceiverSet, 0, "", "invalid multicast receiver set");
}

ExchangeError ExchangeError::schedule(const char* reason) {
  return ExchangeError(Kind::Schedule, 0, reason, fmt::format("exchange schedule is not encodable: {}", reason));
}

ExchangeError ExchangeError::address(std::uint32_t byte_address) {
  return ExchangeError(Kind::Address, byte_address, "",
                       fmt::format("tile address 0x{:x} is not encodable", byte_address));
}

ExchangeError ExchangeError::host_packet() {
  return ExchangeError(Kind::HostPacket, 0, "", "host exchange address or length is not encodable");
}

std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile: return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile: return "DuplicateTile";
    case Kind::Count: return fmt::format("Count({})", value_);
    case Kind::ReceiverSet: return "ReceiverSet";
    case Kind::Schedule: return fmt::format("Schedule({:?})", reason_);
    // The message prints the address in hex, but debug prints it in decimal: 0x50000 shows as
    // Address(327680).
    case Kind::Address: return fmt::format("Address({})", value_);
    case Kind::HostPacket: return "HostPacket";
  }
  // Reached only for a Kind value outside the enumerators, and then yields an empty string.
  return {};
}

}  // namespace ipu::exchange
