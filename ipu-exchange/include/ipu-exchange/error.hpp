#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipu-platform/error.hpp"

namespace ipu::exchange {

// The one error of the exchange planner. Its kinds carry at most one small value and never a
// cause; the message is one sentence with the value inside it.
class ExchangeError : public platform::Error {
 public:
  enum class Kind : std::uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  // "logical tile {} is out of range"
  static ExchangeError tile(std::uint16_t logical);
  // "exchange endpoints must be distinct"
  static ExchangeError duplicate_tile();
  // "exchange count {} is outside 1..=4148"
  static ExchangeError count(std::uint32_t count);
  // "invalid multicast receiver set"
  static ExchangeError receiver_set();
  // "exchange schedule is not encodable: {reason}"; `reason` is a fixed text with static storage.
  static ExchangeError schedule(const char* reason);
  // "tile address 0x{:x} is not encodable"
  static ExchangeError address(std::uint32_t byte_address);
  // "host exchange address or length is not encodable"
  static ExchangeError host_packet();

  Kind kind() const { return kind_; }
  // The carried number of Tile, Count and Address (0 for the other kinds).
  std::uint32_t value() const { return value_; }
  // The reason text of Schedule (empty for the other kinds).
  std::string_view reason() const { return reason_; }
  // The kind's name and its value, as in Tile(1472), DuplicateTile or Schedule("sender delay").
  std::string debug() const;

  bool operator==(const ExchangeError& other) const {
    return kind_ == other.kind_ && value_ == other.value_ && reason() == other.reason();
  }

 private:
  ExchangeError(Kind kind, std::uint32_t value, const char* reason, std::string message);

  Kind kind_;
  std::uint32_t value_;
  const char* reason_;
};

}  // namespace ipu::exchange
