#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu::exchange {

// The first word of every exchange row and every tile exchange program.
inline constexpr std::uint32_t kRowEntryWord = 0x41800003;
// The word that ends every exchange row and every tile exchange program.
inline constexpr std::uint32_t kRowReturnWord = 0x43a00000;
inline constexpr std::size_t kRowWords = 9;

// Nine exchange instruction words: the entry word, the timed body, the return word, then zeros.
// An unfinished point-to-point receiver row carries its patch index in front of the entry word.
using ExchangeRow = std::array<std::uint32_t, kRowWords>;

// Word constructors. Operands are masked into their fields without a range check.
std::uint32_t delay(std::uint32_t cycles);
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);
// Throws ExchangeError::Schedule "send instruction operand" when an operand does not fit.
std::uint32_t encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);

// The cycles a word takes (0 for the fixed words, zero words and unknown words).
std::uint32_t instruction_advance(std::uint32_t instruction);
// Rewrites a delay-kind word so that it takes `advance` cycles; on failure (ExchangeError::Schedule)
// the word is unchanged.
void set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);
// The sum of the advances of `row`; ExchangeError::Schedule "plan event horizon overflow" past u32.
std::uint32_t plan_event_cycles(std::span<const std::uint32_t> row);

// The words a tile program that covers `event_cycles` cycles takes from `row`: its body, with the
// first timed word shortened so that every word keeps the cycle it was planned for. The body is
// written to the front of `out`. Throws ExchangeError::Schedule as append_scheduled_row does.
struct ScheduledBody {
  std::size_t size = 0;             // words written
  std::uint32_t event_cycles = 0;   // the cycles the program covers with the body
};
ScheduledBody schedule_row_body(const ExchangeRow& row, std::uint32_t event_cycles,
                                std::span<std::uint32_t, kRowWords - 2> out);
// The words that close a program covering `event_cycles` cycles at `horizon`: one padding delay
// when needed, then the return word, written to the front of `out`; returns how many. Throws as
// finish does.
std::size_t close_program(std::uint32_t event_cycles, std::uint32_t horizon, std::span<std::uint32_t, 2> out);

// One tile's exchange program under construction. Rows are planned from cycle 0 of the exchange
// phase; each appended row is shifted onto the program's timeline by shortening its first timed
// word, so every word keeps the cycle it was planned for.
class PlanProgramBuilder {
 public:
  PlanProgramBuilder() : words_{kRowEntryWord} {}
  // The most words a program of `rows` appended rows has once finished: the entry word, every
  // row's body, one padding delay and the return word.
  static constexpr std::size_t finished_capacity(std::size_t rows) { return 1 + rows * (kRowWords - 2) + 2; }

  // Appends the body of `row`. Throws ExchangeError::Schedule; on failure the builder is unchanged.
  void append_scheduled_row(const ExchangeRow& row);
  // Pads the program with one delay up to `horizon` cycles and closes it with the return word.
  // Throws ExchangeError::Schedule when `horizon` precedes the program's events or the padding does
  // not fit a delay word.
  std::vector<std::uint32_t> finish(std::uint32_t horizon) &&;

  const std::vector<std::uint32_t>& words() const { return words_; }
  // The cycles the program covers so far: plan_event_cycles(words()).
  std::uint32_t event_cycles() const { return event_cycles_; }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace ipu::exchange
