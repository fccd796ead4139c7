/*
 * Builds the encoder graph with its default configuration, compiles it for the requested tile
 * count, and lowers its exchanges onto the c600 topology. The plan command writes the schedule and
 * the lowered phases as one JSON document, then prints totals. The reference command runs
 * encoder_reference on deterministic weights and a synthetic input, and prints a summary of the
 * output.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-compiler/schedule_json.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-platform/error.hpp"
#include "tarvex/encoder.hpp"
#include "tarvex/files.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace compiler = ipu::compiler;

std::string encoder_plan_document(const compiler::Schedule& schedule,
                                  std::span<const compiler::LoweredExchangePhase> exchange) {
  nlohmann::json phases = nlohmann::json::array();
  for (const compiler::LoweredExchangePhase& phase : exchange) phases.push_back(compiler::to_json_value(phase));
  nlohmann::json document = nlohmann::json::object();
  document["exchange"] = std::move(phases);
  document["schedule"] = compiler::to_json_value(schedule);
  // nlohmann objects keep their keys sorted, so "exchange" comes before "schedule"; dump(2)
  // indents by two spaces.
  return document.dump(2);
}

std::vector<float> encoder_synthetic_input(const compiler::EncoderConfig& config) {
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Values repeat every 257 elements and lie in [-1, 1]: i = 0 gives -1.0, and i = 10 gives (130
    // - 128) / 128 = 0.015625.
    input[i] = (static_cast<float>((i * 13) % 257) - 128.0F) / 128.0F;
  }
  return input;
}

std::string format_reference_summary(std::span<const float> output) {
  // -0.0 + x is x for every x, +0.0 included, so the sum starts neutral. An empty output prints
  // checksum -0, min inf and max -inf.
  float checksum = -0.0F;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  for (float x : output) {
    // Summed in float, in element order, so the checksum depends on that order.
    checksum = checksum + x;
    if (x < min) min = x;
    if (x > max) max = x;
  }
  return fmt::format("elements={} checksum={:.9f} min={:.9f} max={:.9f}", output.size(), checksum, min, max);
}

void run(const EncoderPlan& command) {
  const compiler::Graph graph = compiler::encoder_graph(compiler::EncoderConfig{});
  compiler::CompilerOptions options;
  options.tile_count = command.tiles;
  const compiler::Schedule schedule = compiler::compile(graph, options);
  const std::vector<compiler::LoweredExchangePhase> exchange =
      schedule.lower_exchanges(ipu::exchange::Topology::c600());

  // The document is written before the summary is printed, so a failed write prints nothing.
  write_file(command.output, encoder_plan_document(schedule, exchange));

  std::uint32_t launches = 0;
  std::uint64_t cycles = 0;
  for (const compiler::LoweredExchangePhase& phase : exchange) {
    launches += phase.cost.launches;
    // Cycles are summed in 64 bits across all phases.
    cycles += phase.cost.estimated_cycles;
  }
  print_line(fmt::format("ops={} tensors={} phases={} allocations={} tiles={} exchangeLaunches={} exchangeCycles={} output={}",
                         graph.ops.size(), graph.tensors.size(), schedule.phases.size(), schedule.allocations.size(),
                         schedule.tile_count, launches, cycles, display_path(command.output)));
}

void run(const EncoderReference&) {
  const compiler::EncoderConfig config;
  const compiler::EncoderWeights weights = compiler::EncoderWeights::deterministic(config);
  const std::vector<float> input = encoder_synthetic_input(config);
  const std::vector<float> output = compiler::encoder_reference(config, input, weights);
  print_line(format_reference_summary(output));
}

}  // namespace tarvex
