/*
 * Checks how to_json_value turns schedules, their enumerations and lowered exchange records into
 * JSON, by comparing compact dump() text or by inspecting the parsed value. Object keys come out
 * in sorted order, so the expected strings list fields alphabetically rather than in declaration
 * order. A variant becomes a single-key object naming its alternative, except the fieldless Home,
 * which is a bare string. The last test compiles the default encoder graph on 8 tiles and checks
 * record counts and that ids are plain unsigned integers.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-compiler/schedule_json.hpp"

namespace {

using namespace ipu::compiler;
using nlohmann::json;

TEST(ScheduleJson, RecordsInKeyOrder) {
  Schedule schedule;
  schedule.tile_count = 12;
  schedule.layouts = {Layout{0, {0, 1}, Sharding::Rows, 16}, Layout{1, {0}, Sharding::Columns, 16}};
  schedule.phases = {
      ExchangePhase{{Transfer{0, 1, 1, 64}}},
      ComputePhase{0, {KernelCommand{1, 2, {0, 1}, SpecializationKey{"matmul", {32, 64}, 6, "tail", 16}}}},
  };
  schedule.allocations = {Allocation{0, 0, 0x58000, 16, 0, 1, Home{}},
                          Allocation{1, 1, 0x50000, 64, 3, 4, ExchangeStaging{3}}};
  // Twelve tiles give the keys "10" and "11", which sort as strings between "1" and "2" in the
  // expected text.
  for (std::uint16_t tile = 0; tile < 12; ++tile) schedule.peak_sram[tile] = 100U + tile;

  const std::string text = to_json_value(schedule).dump();
  // Addresses appear in decimal: 0x58000 is written as 360448 and 0x50000 as 327680.
  EXPECT_EQ(
      text,
      R"({"allocations":[{"address":360448,"kind":"Home","live_from":0,"live_until":1,"size":16,"tensor":0,"tile":0},)"
      R"({"address":327680,"kind":{"ExchangeStaging":{"phase":3}},"live_from":3,"live_until":4,"size":64,"tensor":1,"tile":1}],)"
      R"("layouts":[{"alignment":16,"sharding":"Rows","tensor":0,"tiles":[0,1]},)"
      R"({"alignment":16,"sharding":"Columns","tensor":1,"tiles":[0]}],)"
      R"("peak_sram":{"0":100,"1":101,"10":110,"11":111,"2":102,"3":103,"4":104,"5":105,"6":106,"7":107,"8":108,"9":109},)"
      R"("phases":[{"Exchange":{"transfers":[{"bytes":64,"destination_tile":1,"source_tile":0,"tensor":1}]}},)"
      R"({"Compute":{"commands":[{"inputs":[0,1],"output":2,"specialization":{"alignment":16,"operation":"matmul",)"
      R"("role":"tail","shape":[32,64],"worker_count":6},"tile":1}],"op":0}}],"tile_count":12})");
}

TEST(ScheduleJson, EnumerationsAndEmptyContainers) {
  EXPECT_EQ(to_json_value(Sharding::Replicated), "Replicated");
  EXPECT_EQ(to_json_value(Sharding::Heads), "Heads");
  EXPECT_EQ(to_json_value(ExchangeAddressing::Relative), "Relative");
  EXPECT_EQ(to_json_value(ExchangeAddressing::Absolute), "Absolute");
  // An empty vector becomes [] and an empty peak map becomes {}, never null.
  EXPECT_EQ(to_json_value(Schedule{}).dump(), R"({"allocations":[],"layouts":[],"peak_sram":{},"phases":[],"tile_count":0})");
  EXPECT_EQ(to_json_value(Phase{ComputePhase{0, {}}}).dump(), R"({"Compute":{"commands":[],"op":0}})");
  // A lowered phase or epoch with nothing in it still carries a cost record of zeros.
  EXPECT_EQ(to_json_value(LoweredExchangePhase{4, {}, {}}).dump(),
            R"({"cost":{"estimated_cycles":0,"launches":0,"payload_words":0},"epochs":[],"phase":4})");
  EXPECT_EQ(to_json_value(LoweredExchangeEpoch{}).dump(),
            R"({"cost":{"estimated_cycles":0,"launches":0,"payload_words":0},"groups":[],"tile_rows":{}})");
}

TEST(ScheduleJson, LoweredGroupsAndPrograms) {
  LoweredExchangeEpoch epoch;
  epoch.groups.push_back(LoweredExchangeGroup{1, {0}, 1, 32, ExchangeAddressing::Absolute,
                                              {0x41800003, 0x40a0006a, 0x78eb0001, 0x43a00000},
                                              {{0x41800003, 0x64138002, 0x6401c640, 0x61594000, 0x40a0000c, 0x43a00000}}});
  // tile_rows keys are strings too, so tile 10 is written before tile 2.
  epoch.tile_rows = {{2, {0x41800003, 0x43a00000}}, {10, {0x41800003, 0x40a00000, 0x43a00000}}};
  epoch.cost = ExchangeCost{1, 144, 24};
  // Sender and receiver word lists are written as nine entries, the given words followed by zeros,
  // while tile_rows keep their own lengths.
  EXPECT_EQ(to_json_value(epoch).dump(),
            R"({"cost":{"estimated_cycles":144,"launches":1,"payload_words":24},)"
            R"("groups":[{"addressing":"Absolute","bytes":32,"destination_tiles":[0],)"
            R"("receivers":[[1098907651,1678999554,1677837888,1633239040,1084227596,1134559232,0,0,0]],)"
            R"("sender":[1098907651,1084227690,2028666881,1134559232,0,0,0,0,0],"source_tile":1,"tensor":1}],)"
            R"("tile_rows":{"10":[1098907651,1084227584,1134559232],"2":[1098907651,1134559232]}})");
}

TEST(ScheduleJson, EncoderScheduleHoldsEveryRecord) {
  CompilerOptions options;
  options.tile_count = 8;
  const Schedule schedule = compile(encoder_graph(EncoderConfig{}), options);
  const json value = to_json_value(schedule);
  // Only the layout count is pinned exactly; phases and allocations are compared with the
  // schedule's own sizes.
  EXPECT_EQ(value["layouts"].size(), 22U);
  EXPECT_EQ(value["phases"].size(), schedule.phases.size());
  EXPECT_EQ(value["allocations"].size(), schedule.allocations.size());
  EXPECT_EQ(value["tile_count"], 8);
  // Ids are bare integers wherever they occur.
  EXPECT_TRUE(value["layouts"][21]["tensor"].is_number_unsigned());
  for (const json& phase : value["phases"]) {
    // Every phase is an object with exactly one key, "Compute" or "Exchange".
    ASSERT_EQ(phase.size(), 1U);
    if (phase.contains("Compute")) {
      EXPECT_TRUE(phase["Compute"]["op"].is_number_unsigned());
      // Only the first command or transfer is read, so every phase of this schedule needs at least
      // one.
      EXPECT_TRUE(phase["Compute"]["commands"][0]["output"].is_number_unsigned());
    } else {
      EXPECT_TRUE(phase["Exchange"]["transfers"][0]["tensor"].is_number_unsigned());
    }
  }
}

}  // namespace
