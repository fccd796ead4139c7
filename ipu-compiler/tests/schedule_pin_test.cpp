#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/schedule_json.hpp"
#include "ipu-platform/sha256.hpp"
#include "testing/graphs.hpp"

namespace {

using namespace ipu::compiler;

using testing_support::dense_chain_graph;
using testing_support::fan_out_graph;

std::string schedule_digest(const Graph& graph, std::uint16_t tile_count) {
  CompilerOptions options;
  options.tile_count = tile_count;
  const std::string text = to_json_value(compile(graph, options)).dump();
  return ipu::platform::to_hex(ipu::platform::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// Whole schedules, allocations included, pinned byte for byte: the planner's placements must not
// change when its search does.
TEST(SchedulePins, SchedulesAreByteIdentical) {
  struct Case {
    const char* name;
    Graph graph;
    std::uint16_t tiles;
    const char* digest;
  };
  const Case cases[] = {
      {"encoder at 64 tiles", encoder_graph(EncoderConfig{}), 64,
       "8755cd708efc54aa28b4c5270581ec3e9890febdf1721a31eb632bfe714bd92e"},
      {"encoder at 1472 tiles", encoder_graph(EncoderConfig{}), 1472,
       "5db4b988596fa0007af3d5c58a19e0445e39f360bf5686ed861eee710c31819c"},
      {"fan-out 6 at 1472 tiles", fan_out_graph(6), 1472,
       "75ef778fec93f2276565b70a7309155a63c5be01471e5fa5657ba2436a2e75d8"},
      {"fan-out 3 at 92 tiles", fan_out_graph(3), 92,
       "18dcad87f70adf948e602d3f6031a279954d2eaad44a7bb0ffd1805928c1ae84"},
      {"dense chain of 300", dense_chain_graph(300), 1,
       "b79f57a8f7c46dc09df35cd2d838c2e72bcce1a3cfe35988c63a7cd3471e68e6"},
  };
  for (const Case& c : cases) EXPECT_EQ(schedule_digest(c.graph, c.tiles), c.digest) << c.name;
}

// The JSON text of allocations [first, last) of a schedule, as its "allocations" member would
// hold them, and of its "peak_sram" member, streamed into the digest one allocation at a time: a
// schedule of 1.5 million allocations is too big to convert whole.
std::string plan_digest(const Schedule& schedule, std::size_t first, std::size_t last) {
  ipu::platform::Sha256 digest;
  auto add = [&](std::string_view text) {
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  add("[");
  for (std::size_t i = first; i < last; ++i) {
    if (i != first) add(",");
    add(to_json_value(schedule.allocations[i]).dump());
  }
  add("]");
  nlohmann::json peaks = nlohmann::json::object();
  for (const auto& [tile, bytes] : schedule.peak_sram) peaks[std::to_string(tile)] = bytes;
  add(peaks.dump());
  const ipu::platform::Digest value = digest.finish();
  return ipu::platform::to_hex(value);
}

// The placements of the planner as it stood when its search was linear, pinned on its largest
// plans.

// About 1020 allocations a tile over 1472 tiles. Converting them to text is most of the time,
// so each quarter is a test of its own and the four run in parallel.
class WideFanOutPlan : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WideFanOutPlan, IsByteIdentical) {
  constexpr std::size_t kAllocations = 1501776;
  constexpr const char* kQuarterDigests[] = {
      "4301e83bedd62f06651a0ab2655d1c4b353d2fe56746898214187b771d90570e",
      "f2899db29379a4503017b1a6b8ecaf1ccdcd71678c4390177f2adeb79d8d47c7",
      "7acc7834ef7d6c1a9beac07f1443041f7bbf039e8e906814f7300ffb5c28d24d",
      "ecf2597dd7ffd5783a8cd339b00b4f935d340d689a6cff11bfafc9f6dac962c0",
  };
  CompilerOptions wide;
  wide.tile_count = 1472;
  const Schedule schedule = compile(fan_out_graph(256), wide);
  ASSERT_EQ(schedule.allocations.size(), kAllocations);
  const std::size_t quarter = GetParam();
  EXPECT_EQ(plan_digest(schedule, kAllocations * quarter / 4, kAllocations * (quarter + 1) / 4),
            kQuarterDigests[quarter]);
}

INSTANTIATE_TEST_SUITE_P(SchedulePins, WideFanOutPlan, ::testing::Range<std::size_t>(0, 4));

// 10,000 allocations live at once on one tile.
TEST(SchedulePins, LongChainPlanIsByteIdentical) {
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  one_tile.data_limit = 0x1000000;
  const Schedule schedule = compile(dense_chain_graph(9999), one_tile);
  EXPECT_EQ(plan_digest(schedule, 0, schedule.allocations.size()),
            "09648f76e5530d032aa975efb306fee272042385b06b71fa7029a62cca7b02e8");
}

}  // namespace
