/*
 * Tests the encoders for exchange instruction words and the tools that time and join rows.
 * instruction_advance gives each word's cycle cost, which plan_event_cycles sums.
 * set_instruction_advance retimes the first delay of a row. PlanProgramBuilder appends rows whose
 * delays count from the start of the phase, shifting each row's first timed delay so it starts
 * where the tile's program already ends. schedule_row_body and close_program are the lower-level
 * steps that builder uses to write into a buffer sized by finished_capacity.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

#include "ipu-exchange/error.hpp"
#include "ipu-exchange/words.hpp"
#include "testing/expect_error.hpp"

namespace ipu::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Runs `action`, which must throw ExchangeError::Schedule with `reason`.
template <class F>
void expect_schedule(F&& action, const char* reason) {
  const ExchangeError e = testing_support::error_of<ExchangeError>(std::forward<F>(action));
  // Prints the debug form of the actual error when it differs.
  EXPECT_EQ(e, ExchangeError::schedule(reason)) << e.debug();
}

TEST(ExchangeWords, SampleWordsAndAdvances) {
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t advance;
  };
  // A delay of n advances n + 1 cycles, and so does each delay kind, send and send-off. Entry,
  // return, zero and unrecognised words advance 0.
  const Case cases[] = {
      {delay(0), 0x40a00000, 1},
      {delay(0x7ffff), 0x40a7ffff, 0x80000},
      {delay(0x80000), 0x40a00000, 1},  // masked into the field
      {delay_xpic(112, 0, 0), 0x641c0000, 113},
      {delay_xpic(0, 0, 0x640), 0x64000640, 1},
      {delay_xpic(4095, 0, 0x640), 0x67ffc640, 4096},
      {delay_xpic(0, 1, 0x1fff), 0x64003fff, 1},
      {delay_pic(50, 0, 0), 0x61900000, 51},
      {delay_pic(0x7f, 1, 0x3ffff), 0x63ffffff, 128},
      {encode_send(0, 1, 0), 0x78000001, 1},
      {encode_send(63, 2, 0x3ffff), 0x7ffffffa, 64},
      {send_off(64, 3, 0), 0x70004003, 65},
      {send_off(4083, 3, 0), 0x766fc003, 4084},
      {send_off(4083, 1, 0), 0x766fc001, 4084},
      {send_off(4095, 7, 0x7ff), 0x77efffff, 4096},
      {kRowEntryWord, 0x41800003, 0},
      {kRowReturnWord, 0x43a00000, 0},
      {0, 0, 0},
      {0xffffffff, 0xffffffff, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word, c.expected) << std::hex << c.expected;
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.expected;
  }
}

TEST(ExchangeWords, EncodeSendRefusesOperandsOutsideTheirFields) {
  // Refused: a count of 64 or more, a direction above 7, and an address of 0x40000 or more.
  expect_schedule([] { encode_send(64, 1, 0); }, "send instruction operand");
  expect_schedule([] { encode_send(0, 8, 0); }, "send instruction operand");
  expect_schedule([] { encode_send(0, 1, 0x40000); }, "send instruction operand");
}

// The delay field receives advance - 1, while the other fields of delay, PIC and XPIC words stay
// unchanged.
TEST(ExchangeWords, SetInstructionAdvanceRewritesOnlyTheAdvanceField) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {delay(10), 1, 0x40a00000},
      {delay(10), 0x80000, 0x40a7ffff},
      {delay_pic(50, 1, 0x14004), 3, delay_pic(2, 1, 0x14004)},
      {delay_pic(0, 0, 0), 128, 0x63f80000},
      {delay_xpic(112, 1, 5), 33, delay_xpic(32, 1, 5)},
      {delay_xpic(0, 0, 0x640), 4096, 0x67ffc640},
  };
  for (const Case& c : cases) {
    std::uint32_t word = c.word;
    set_instruction_advance(word, c.advance);
    EXPECT_EQ(word, c.expected) << std::hex << c.word;
    EXPECT_EQ(instruction_advance(word), c.advance);
  }
}

TEST(ExchangeWords, SetInstructionAdvanceFailuresKeepTheWord) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    const char* reason;
  };
  // The largest advances are 0x80000 for a delay, 128 for PIC and 4096 for XPIC. Any non-delay
  // word is refused.
  const Case cases[] = {
      {delay(5), 0, "zero event advance"},
      {0x78000001, 0, "zero event advance"},  // the zero check comes before the kind
      {delay(5), 0x80001, "delay advance overflow"},
      {delay_pic(5, 0, 0), 129, "PIC delay advance overflow"},
      {delay_xpic(5, 0, 0), 4097, "XPIC delay advance overflow"},
      {encode_send(0, 1, 0), 1, "first scheduled event is not a delay"},
      {send_off(64, 3, 0), 1, "first scheduled event is not a delay"},
      {kRowEntryWord, 1, "first scheduled event is not a delay"},
      {0, 1, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    std::uint32_t word = c.word;
    expect_schedule([&] { set_instruction_advance(word, c.advance); }, c.reason);
    EXPECT_EQ(word, c.word);
  }
}

TEST(ExchangeWords, PlanEventCyclesSumsWithOverflowCheck) {
  EXPECT_EQ(plan_event_cycles(Words{}), 0u);
  // delay(139) advances 140 and the send advances 1. Entry, return and zero padding add nothing,
  // giving 141.
  EXPECT_EQ(plan_event_cycles(Words{0x41800003, 0x40a0008b, 0x78000001, 0x43a00000, 0, 0, 0, 0, 0}), 141u);
  // 8193 full delays reach exactly 2^32 cycles, one past the largest u32.
  Words words(8191, delay(0x7ffff));
  words.push_back(delay(0x7fffe));
  EXPECT_EQ(plan_event_cycles(words), 0xffffffffu);
  words.back() = delay(0x7ffff);
  expect_schedule([&] { plan_event_cycles(words); }, "plan event horizon overflow");
}

// Builds entry, body and return words, with the remaining slots zero. The body must fit in the row
// with two words to spare.
ExchangeRow row_of(std::initializer_list<std::uint32_t> body) {
  ExchangeRow row{};
  std::size_t i = 0;
  row[i++] = kRowEntryWord;
  for (std::uint32_t w : body) row[i++] = w;
  row[i] = kRowReturnWord;
  return row;
}

TEST(PlanProgramBuilder, FinishPadsToTheHorizon) {
  EXPECT_EQ(PlanProgramBuilder().finish(0), (Words{0x41800003, 0x43a00000}));
  // Padding is delay(h - cycles - 1), so a horizon of 10 needs delay(9), and a horizon of 0 needs
  // no padding word.
  EXPECT_EQ(PlanProgramBuilder().finish(10), (Words{0x41800003, 0x40a00009, 0x43a00000}));
  EXPECT_EQ(PlanProgramBuilder().finish(0x80000), (Words{0x41800003, 0x40a7ffff, 0x43a00000}));

  PlanProgramBuilder builder;
  builder.append_scheduled_row(row_of({delay(20)}));
  // delay(20) already spans 21 cycles, so no padding is added.
  EXPECT_EQ(std::move(builder).finish(21), (Words{0x41800003, delay(20), 0x43a00000}));
}

TEST(PlanProgramBuilder, FinishRefusesHorizonsItCannotReach) {
  PlanProgramBuilder early;
  early.append_scheduled_row(row_of({delay(20)}));
  // The row ends at 21, past a horizon of 20.
  expect_schedule([&] { std::move(early).finish(20); }, "plan horizon precedes tile events");
  // One delay word holds at most 0x80000 cycles; a truncated padding would end the program early.
  expect_schedule([] { PlanProgramBuilder().finish(0x80001); }, "delay advance overflow");
  expect_schedule([] { PlanProgramBuilder().finish(0xffffffff); }, "delay advance overflow");
}

TEST(PlanProgramBuilder, FirstRowIsTakenUnchanged) {
  PlanProgramBuilder builder;
  builder.append_scheduled_row(row_of({encode_send(0, 1, 0), delay(3)}));
  // The first row's body is copied after the program's single entry word. Its return word is held
  // back until finish.
  EXPECT_EQ(builder.words(), (Words{0x41800003, 0x78000001, delay(3)}));
  EXPECT_EQ(builder.event_cycles(), 5u);
}

TEST(PlanProgramBuilder, EmptyBodies) {
  PlanProgramBuilder builder;
  builder.append_scheduled_row(row_of({}));
  // An empty first row is accepted, but once the tile has timed events an empty row is refused.
  EXPECT_EQ(builder.words(), Words{kRowEntryWord});
  EXPECT_EQ(builder.event_cycles(), 0u);
  builder.append_scheduled_row(row_of({delay(4)}));
  expect_schedule([&] { builder.append_scheduled_row(row_of({})); }, "exchange row has no timed event");
  // Words without advance before the first timed one are skipped but kept.
  builder.append_scheduled_row(row_of({0x12345678, delay(9)}));
  // The zero-advance word is copied ahead of the shifted delay. The delay(9) ending at 10 becomes
  // delay(4) from cycle 5.
  EXPECT_EQ(builder.words(), (Words{kRowEntryWord, delay(4), 0x12345678, delay(4)}));
  EXPECT_EQ(builder.event_cycles(), 10u);
}

TEST(PlanProgramBuilder, ShiftsTheFirstDelayOntoTheTimeline) {
  PlanProgramBuilder at149;
  at149.append_scheduled_row(row_of({delay(148)}));
  at149.append_scheduled_row(row_of({delay(149), encode_send(3, 1, 0)}));
  // The builder is at 149 and the new delay ends at 150, so it shrinks to delay(0). The send of
  // advance 4 then ends at 154.
  EXPECT_EQ(at149.words(), (Words{kRowEntryWord, delay(148), delay(0), encode_send(3, 1, 0)}));
  EXPECT_EQ(at149.event_cycles(), 154u);

  PlanProgramBuilder at150;
  at150.append_scheduled_row(row_of({delay(149)}));
  // The new row's first delay would end at 150, where the tile is already busy, so it is refused.
  expect_schedule([&] { at150.append_scheduled_row(row_of({delay(149)})); }, "overlapping tile exchange roles");
}

TEST(PlanProgramBuilder, AppendRefusalsTable) {
  ExchangeRow no_return = row_of({delay(5)});
  // Removes the return word so the row has no return.
  no_return[2] = 0;
  // A row that still holds its patch index is refused at the entry check.
  ExchangeRow patch_index_first{1, kRowEntryWord, delay_xpic(112, 0, 0), kRowReturnWord};
  struct Case {
    ExchangeRow row;
    const char* reason;
  };
  // The builder is at cycle 10. A first event ending at or before 10 overlaps. A send ending later
  // would need shifting, but only a delay can be shifted.
  const Case cases[] = {
      {no_return, "exchange row return"},
      {patch_index_first, "exchange row entry"},
      {row_of({encode_send(0, 1, 0)}), "overlapping tile exchange roles"},  // send of advance 1 at cycle 10
      {row_of({encode_send(63, 1, 0)}), "first scheduled event is not a delay"},
      {row_of({delay_pic(5, 0, 0)}), "overlapping tile exchange roles"},
      {row_of({delay(9)}), "overlapping tile exchange roles"},  // due as the tile becomes free
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder;
    builder.append_scheduled_row(row_of({delay(9)}));
    const Words before = builder.words();
    expect_schedule([&] { builder.append_scheduled_row(c.row); }, c.reason);
    // A refused row leaves both the words and the cycle count unchanged.
    EXPECT_EQ(builder.words(), before);
    EXPECT_EQ(builder.event_cycles(), 10u);
  }
}

TEST(PlanProgramBuilder, EventCyclesTrackTheWordsAndFinishReachesTheHorizon) {
  PlanProgramBuilder builder;
  std::uint32_t end = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Each row starts one cycle after the previous ended and uses every delay kind.
    const std::uint32_t start = end + 1;
    // The first delay ends at start + i % 3 + 1, after the previous row's end, so every row is
    // accepted.
    const ExchangeRow row = row_of({delay(start + (i % 3)), delay_xpic(i % 50, 0, 0x640),
                                    delay_pic(i % 100, 0, 0), encode_send(i % 64, 1, 0)});
    builder.append_scheduled_row(row);
    end = plan_event_cycles(row);
    // Rows are timed from the phase start, so the builder's total equals the latest row's own
    // span.
    ASSERT_EQ(builder.event_cycles(), end);
    ASSERT_EQ(builder.event_cycles(), plan_event_cycles(builder.words()));
  }
  const Words program = std::move(builder).finish(end + 77);
  EXPECT_EQ(plan_event_cycles(program), end + 77);
  EXPECT_EQ(program.front(), kRowEntryWord);
  EXPECT_EQ(program.back(), kRowReturnWord);
}

TEST(PlanProgramBuilder, WordStepsComposeTheSameProgramInFinishedCapacity) {
  // Rows with the longest body a row holds, and a horizon that needs padding.
  const ExchangeRow first = row_of({delay(3), 0, 0, 0, 0, 0, delay(1)});
  const ExchangeRow second = row_of({delay(20), 0, 0, 0, 0, 0, encode_send(2, 1, 0)});
  PlanProgramBuilder builder;
  // Sized for the entry word, two full row bodies, one padding delay and the return word.
  Words program(PlanProgramBuilder::finished_capacity(2));
  std::size_t size = 0;
  program[size++] = kRowEntryWord;
  std::uint32_t cycles = 0;
  for (const ExchangeRow* row : {&first, &second}) {
    builder.append_scheduled_row(*row);
    const ScheduledBody body =
        schedule_row_body(*row, cycles, std::span<std::uint32_t, kRowWords - 2>(program.data() + size, kRowWords - 2));
    size += body.size;
    cycles = body.event_cycles;
    EXPECT_EQ(cycles, builder.event_cycles());
  }
  // Writes the padding delay, if needed, and then the return word.
  size += close_program(cycles, 40, std::span<std::uint32_t, 2>(program.data() + size, 2));
  EXPECT_EQ(size, program.size()) << "the capacity is exact for full rows and a padding";
  EXPECT_EQ(program, std::move(builder).finish(40));

  std::array<std::uint32_t, 2> closing{};
  // No padding is needed when the events already reach the horizon, so only the return word is
  // written.
  EXPECT_EQ(close_program(40, 40, closing), 1U);
  EXPECT_EQ(closing[0], kRowReturnWord);
  expect_schedule([&] { close_program(41, 40, closing); }, "plan horizon precedes tile events");
  expect_schedule([&] { close_program(0, 0x80001, closing); }, "delay advance overflow");
  std::array<std::uint32_t, kRowWords - 2> body{};
  // A body starting at cycle 10 with a delay that also ends at 10 overlaps.
  expect_schedule([&] { schedule_row_body(row_of({delay(9)}), 10, body); }, "overlapping tile exchange roles");
}

}  // namespace
}  // namespace ipu::exchange
