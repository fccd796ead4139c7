#include <gtest/gtest.h>

#include <string>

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

}  // namespace
