/*
 * Encodes and times exchange instruction words and assembles tile programs from planned rows.
 * kind_of classifies a word by opcode mask, instruction_advance reads its cycle cost, and
 * set_instruction_advance rewrites a delay's cost field. schedule_row_body copies a row's body and
 * shortens its first timed word by the cycles the program already covers, so that each event keeps
 * its planned cycle. close_program pads up to a shared horizon. PlanProgramBuilder carries the
 * words and running cycle count through every append, and finish, called last, consumes the
 * builder.
 */
#include "ipu-exchange/words.hpp"

#include <algorithm>

#include "ipu-exchange/error.hpp"

namespace ipu::exchange {

namespace {

enum class WordKind : std::uint8_t { Delay, PicDelay, XpicDelay, SendOff, Send, Other };

// The first matching pattern decides.
WordKind kind_of(std::uint32_t word) {
  // With this mask the entry word 0x41800003 and the return word 0x43a00000 both fall through to
  // Other, so they take 0 cycles.
  if ((word & 0xfff80000u) == 0x40a00000u) return WordKind::Delay;
  if ((word & 0xfc000000u) == 0x60000000u) return WordKind::PicDelay;
  if ((word & 0xfc000000u) == 0x64000000u) return WordKind::XpicDelay;
  if ((word & 0xf8000000u) == 0x70000000u) return WordKind::SendOff;
  // SendOff and Send differ only in bit 27.
  if ((word & 0xf8000000u) == 0x78000000u) return WordKind::Send;
  return WordKind::Other;
}

// The largest padding one delay word can express.
constexpr std::uint32_t kMaxDelayAdvance = 0x80000;

}  // namespace

// A delay word takes its operand plus one cycle, so delay(0) takes 1 cycle and delay(n) takes n +
// 1.
std::uint32_t delay(std::uint32_t cycles) { return 0x40a00000u | (cycles & 0x7ffffu); }

// a fills the 7-bit advance field, b a single flag bit, and c an 18-bit operand. Callers OR flags
// such as 0x14000 into c's range afterwards.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a << 19) & 0x3f80000u) | ((b << 18) & 0x40000u) | (c & 0x3ffffu);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a << 14) & 0x3ffc000u) | ((b << 13) & 0x2000u) | (c & 0x1fffu);
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  // The 12-bit count is split across two fields. For count_minus_one 100, 36 goes in at bit 21 and
  // 1 at bit 14, and instruction_advance reassembles 101.
  return 0x70000000u | ((count_minus_one << 21) & 0x7e00000u) | (((count_minus_one >> 6) << 14) & 0xfc000u) |
         ((base_word << 3) & 0x3ff8u) | (direction & 7u);
}

std::uint32_t encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  // A send holds only the 6 low count bits, so one send word moves at most 64 words. Larger counts
  // need a following send_off.
  if (count_minus_one > 0x3fu || direction > 7u || base_word > 0x3ffffu)
    throw ExchangeError::schedule("send instruction operand");
  return 0x78000000u | ((count_minus_one << 21) & 0x7e00000u) | ((base_word << 3) & 0x1ffff8u) | direction;
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
  switch (kind_of(instruction)) {
    case WordKind::Delay: return (instruction & 0x7ffffu) + 1;
    case WordKind::PicDelay: return ((instruction >> 19) & 0x7fu) + 1;
    case WordKind::XpicDelay: return ((instruction >> 14) & 0xfffu) + 1;
    // Rebuilds the 12-bit count from its high part at bit 14 and its low part at bit 21.
    case WordKind::SendOff: return ((((instruction >> 14) & 0x3fu) << 6) | ((instruction >> 21) & 0x3fu)) + 1;
    case WordKind::Send: return ((instruction >> 21) & 0x3fu) + 1;
    case WordKind::Other: return 0;
  }
  return 0;
}

void set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  // An advance of 0 cannot be stored, because the field holds advance minus one.
  if (advance == 0) throw ExchangeError::schedule("zero event advance");
  const std::uint32_t immediate = advance - 1;
  switch (kind_of(instruction)) {
    case WordKind::Delay:
      if (immediate > 0x7ffffu) throw ExchangeError::schedule("delay advance overflow");
      instruction = (instruction & 0xfff80000u) | immediate;
      return;
    case WordKind::PicDelay:
      if (immediate > 0x7fu) throw ExchangeError::schedule("PIC delay advance overflow");
      instruction = (instruction & 0xfc07ffffu) | (immediate << 19);
      return;
    case WordKind::XpicDelay:
      if (immediate > 0xfffu) throw ExchangeError::schedule("XPIC delay advance overflow");
      instruction = (instruction & 0xfc003fffu) | (immediate << 14);
      return;
    // Send, send-off and unknown words have no adjustable delay field, so a row whose first timed
    // word is one of them cannot be shifted.
    default: throw ExchangeError::schedule("first scheduled event is not a delay");
  }
}

namespace {

std::uint32_t add_cycles(std::uint32_t sum, std::span<const std::uint32_t> words) {
  for (std::uint32_t word : words) {
    // The sum stops with an error rather than wrapping, so an event horizon is never understated.
    if (__builtin_add_overflow(sum, instruction_advance(word), &sum))
      throw ExchangeError::schedule("plan event horizon overflow");
  }
  return sum;
}

}  // namespace

std::uint32_t plan_event_cycles(std::span<const std::uint32_t> row) { return add_cycles(0, row); }

ScheduledBody schedule_row_body(const ExchangeRow& row, std::uint32_t event_cycles,
                                std::span<std::uint32_t, kRowWords - 2> out) {
  // A row must open with the entry word and contain a return word. The body is the words strictly
  // between them, at most seven.
  if (row[0] != kRowEntryWord) throw ExchangeError::schedule("exchange row entry");
  const auto end = std::find(row.begin(), row.end(), kRowReturnWord);
  if (end == row.end()) throw ExchangeError::schedule("exchange row return");

  // The rewrite of the first timed word happens in `out`, never in the caller's row.
  const auto body_size = static_cast<std::size_t>(end - row.begin()) - 1;
  std::copy(row.begin() + 1, end, out.begin());
  const std::span<std::uint32_t> body = out.first(body_size);

  // A program with no covered cycles, such as one receiving its first row, takes the body
  // unchanged.
  if (event_cycles != 0) {
    const auto first_timed =
        std::find_if(body.begin(), body.end(), [](std::uint32_t w) { return instruction_advance(w) != 0; });
    if (first_timed == body.end()) throw ExchangeError::schedule("exchange row has no timed event");
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    // The first timed word must still take at least one cycle. For example, an advance of 112
    // after 40 covered cycles becomes 72, so the word still ends at cycle 112.
    if (first_advance <= event_cycles) throw ExchangeError::schedule("overlapping tile exchange roles");
    set_instruction_advance(*first_timed, first_advance - event_cycles);
  }

  // The program's earlier words already sum to event_cycles, so only the body is added.
  return ScheduledBody{body_size, add_cycles(event_cycles, body)};
}

std::size_t close_program(std::uint32_t event_cycles, std::uint32_t horizon, std::span<std::uint32_t, 2> out) {
  // For example, events ending at 200 with a horizon of 250 give padding 50, written as delay(49).
  if (horizon < event_cycles) throw ExchangeError::schedule("plan horizon precedes tile events");
  const std::uint32_t padding = horizon - event_cycles;
  // A longer padding would be cut by the delay word's 19-bit field and end the program early.
  if (padding > kMaxDelayAdvance) throw ExchangeError::schedule("delay advance overflow");
  std::size_t size = 0;
  // The padding word is left out when the program already ends exactly at the horizon.
  if (padding != 0) out[size++] = delay(padding - 1);
  out[size++] = kRowReturnWord;
  return size;
}

void PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  // Composed on the stack first, so that a failure leaves the builder as it was.
  std::array<std::uint32_t, kRowWords - 2> body{};
  // event_cycles_ is passed in so the new row is shifted past everything already appended.
  const ScheduledBody added = schedule_row_body(row, event_cycles_, body);
  words_.insert(words_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(added.size));
  event_cycles_ = added.event_cycles;
}

std::vector<std::uint32_t> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  std::array<std::uint32_t, 2> closing{};
  const std::size_t size = close_program(event_cycles_, horizon, closing);
  words_.insert(words_.end(), closing.begin(), closing.begin() + static_cast<std::ptrdiff_t>(size));
  // Only callable on an rvalue builder. The words are moved out, so the builder must not be used
  // again.
  return std::move(words_);
}

}  // namespace ipu::exchange
