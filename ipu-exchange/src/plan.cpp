#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu-exchange/error.hpp"
#include "ipu-exchange/route.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::exchange {

namespace {

constexpr std::string_view kLogTarget = "ipu_exchange";
// Point-to-point data reaches every receiver's multiplexer at this cycle.
constexpr std::int32_t kPointArrivalCycle = 112;
// The latest cycle a multicast may start or be received at (the XPIC delay's 12-bit field).
constexpr std::uint32_t kLastMulticastCycle = 0xfff;
constexpr std::uint32_t kMulticastDirection = 3;
// Multicast receiver rows mark their PIC delay as a window receive.
constexpr std::uint32_t kMulticastPicFlags = 0x14000;

// Fills a row word by word; planned rows never use more than seven words.
struct RowWriter {
  ExchangeRow row{};
  std::size_t next = 0;
  void push(std::uint32_t word) { row[next++] = word; }
};

// The row of the sending tile: an optional delay up to the send, the first packet of at most 64
// words, a send-off for the rest, and a trailing delay when the row would otherwise end too soon.
ExchangeRow sender_row(std::int32_t sender_delay, std::uint32_t count, std::uint32_t send_direction,
                       std::uint32_t send_off_direction) {
  RowWriter out;
  out.push(kRowEntryWord);
  if (sender_delay >= 0) out.push(delay(static_cast<std::uint32_t>(sender_delay)));
  const std::uint32_t first_packet = std::min<std::uint32_t>(count, 64);
  out.push(encode_send(first_packet - 1, send_direction, 0));
  if (count > 64) out.push(send_off(count - 65, send_off_direction, 0));
  // Counts are at most 4148 and sender delays at most 0x7ffff, far inside 32 bits.
  const std::int32_t trailing_delay = 4 - sender_delay - static_cast<std::int32_t>(count);
  if (trailing_delay >= 0) out.push(delay(static_cast<std::uint32_t>(trailing_delay)));
  out.push(kRowReturnWord);
  return out.row;
}

std::uint32_t receiver_phase(std::uint16_t physical) { return (physical / 64u) * 2u; }

// The words after the arrival wait, by count. A multicast row of one word needs no XPIC delay.
void receiver_tail(RowWriter& out, std::uint32_t count, std::uint32_t phase, bool multicast) {
  const std::uint32_t pic_flags = multicast ? kMulticastPicFlags : 0;
  if (count == 1 && multicast) {
    out.push(delay_pic(phase + 51, 0, 0) | pic_flags);
    out.push(delay(5));
  } else if (count <= 51) {
    out.push(delay_xpic(count - 1, 0, 0x640));
    out.push(delay_pic(51 - count + phase, 0, 0) | pic_flags);
    out.push(delay(count + 4));
  } else if (count == 52) {
    out.push(delay_pic(phase + 50, 0, 0) | pic_flags);
    out.push(delay_xpic(0, 0, 0x640));
    out.push(delay(56));
  } else {
    out.push(delay_pic(phase + 51, 0, 0) | pic_flags);
    out.push(delay_xpic(count - 53, 0, 0x640));
    out.push(delay(56));
  }
}

std::string list_form(std::span<const std::uint16_t> tiles) { return fmt::format("[{}]", fmt::join(tiles, ", ")); }

}  // namespace

Plan Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                              std::uint32_t count) const {
  validate_count(count);
  if (sender_logical == receiver_logical) throw ExchangeError::duplicate_tile();
  const std::uint16_t sender = physical(sender_logical);
  const std::uint16_t receiver = physical(receiver_logical);

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  const std::uint32_t phase = receiver_phase(receiver);

  const std::int32_t sender_delay = kPointArrivalCycle - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > 0x7ffff) throw ExchangeError::schedule("sender delay");

  Plan plan;
  plan.sender = sender_row(sender_delay, count, send_direction, send_direction);

  RowWriter out;
  out.push(1);  // patch index: the word that takes the sender's tile once the row is finished
  out.push(kRowEntryWord);
  out.push(delay_xpic(kPointArrivalCycle, 0, 0));
  receiver_tail(out, count, phase, false);
  out.push(kRowReturnWord);
  plan.receiver = out.row;

  IPU_DEBUG(kLogTarget, "assembled point-to-point exchange", {"sender_logical", sender_logical},
            {"receiver_logical", receiver_logical}, {"count", count});
  return plan;
}

MulticastPlan Topology::multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                                  std::uint32_t count, std::uint32_t schedule_offset) const {
  validate_count(count);
  const std::uint16_t source_physical = physical(sender_logical);

  // The receiver set as a bitmap over logical tiles: one pass, no ordered set.
  if (receiver_logical.empty()) throw ExchangeError::receiver_set();
  std::vector<std::uint64_t> used((tile_count() + 63) / 64, 0);
  used[sender_logical / 64] |= std::uint64_t{1} << (sender_logical % 64);
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (std::uint16_t receiver : receiver_logical) {
    if (receiver >= tile_count()) throw ExchangeError::receiver_set();
    std::uint64_t& bits = used[receiver / 64];
    const std::uint64_t bit = std::uint64_t{1} << (receiver % 64);
    if ((bits & bit) != 0) throw ExchangeError::receiver_set();
    bits |= bit;
    minimum_mux = std::min(minimum_mux, time_to_mux(source_physical, logical_to_physical[receiver]));
  }

  // No receive cycle may be negative; mux times are small, so the negation cannot overflow.
  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  std::uint32_t start_cycle = 0;
  if (__builtin_add_overflow(natural_start, schedule_offset, &start_cycle) || start_cycle > kLastMulticastCycle)
    throw ExchangeError::schedule("multicast start cycle");
  const auto sender_delay = static_cast<std::int32_t>(start_cycle) - 1;

  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(source_physical, logical_to_physical[receiver_logical[0]])
                                   : kMulticastDirection;

  MulticastPlan plan;
  plan.sender = sender_row(sender_delay, count, send_direction, kMulticastDirection);
  plan.receivers.reserve(receiver_logical.size());
  for (std::uint16_t receiver : receiver_logical) {
    const std::uint16_t receiver_physical = logical_to_physical[receiver];
    const std::int32_t receive_cycle =
        static_cast<std::int32_t>(start_cycle) + time_to_mux(source_physical, receiver_physical);
    if (receive_cycle < 0 || static_cast<std::uint32_t>(receive_cycle) > kLastMulticastCycle)
      throw ExchangeError::schedule("multicast receive cycle");
    RowWriter out;
    out.push(kRowEntryWord);
    out.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    receiver_tail(out, count, receiver_phase(receiver_physical), true);
    out.push(kRowReturnWord);
    plan.receivers.push_back(out.row);
  }

  IPU_DEBUG(kLogTarget, "assembled multicast exchange", {"sender_logical", sender_logical},
            {"receiver_logical", platform::log::display(list_form(receiver_logical))}, {"count", count},
            {"schedule_offset", schedule_offset});
  return plan;
}

}  // namespace ipu::exchange
