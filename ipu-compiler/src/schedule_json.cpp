/*
 * Turns a compiled Schedule and its nested parts into nlohmann JSON values, with one to_json_value
 * overload per type. Each overload builds an object and recurses through the array_of, integers
 * and tile_map helpers. Enums become plain strings. Variant types become either a one-key object
 * named after the alternative or a bare string. Because nlohmann::json stores object keys sorted,
 * the output order does not depend on the order the keys are written here.
 */
#include "ipu-compiler/schedule_json.hpp"

#include <string>
#include <variant>

namespace ipu::compiler {

namespace {

using json = nlohmann::json;

// Converts each element through the matching to_json_value overload and keeps the vector's order.
// Starting from json::array() makes an empty vector serialize as [] rather than null.
template <class T>
json array_of(const std::vector<T>& items) {
  json out = json::array();
  for (const T& item : items) out.push_back(to_json_value(item));
  return out;
}

// Pushes each value as a JSON number. It is used for shapes, tile lists and tensor id lists, and
// an empty range still gives [].
template <class Range>
json integers(const Range& values) {
  json out = json::array();
  for (auto value : values) out.push_back(value);
  return out;
}

// JSON object keys must be strings, so each tile number is written in decimal, for example tile 3
// becomes "3". The default json object sorts those keys as text, so "10" comes before "2".
template <class Map, class Convert>
json tile_map(const Map& map, Convert&& convert) {
  json out = json::object();
  for (const auto& [tile, value] : map) out[std::to_string(tile)] = convert(value);
  return out;
}

}  // namespace

json to_json_value(const Schedule& schedule) {
  json out = json::object();
  out["allocations"] = array_of(schedule.allocations);
  out["layouts"] = array_of(schedule.layouts);
  out["peak_sram"] = tile_map(schedule.peak_sram, [](std::uint32_t bytes) { return json(bytes); });
  out["phases"] = array_of(schedule.phases);
  out["tile_count"] = schedule.tile_count;
  return out;
}

json to_json_value(const Layout& layout) {
  return json{{"alignment", layout.alignment},
              {"sharding", to_json_value(layout.sharding)},
              {"tensor", layout.tensor},
              {"tiles", integers(layout.tiles)}};
}

// The switch covers four enumerators. A value outside them falls through to the trailing return
// and is written as "Replicated".
json to_json_value(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  return "Replicated";
}

json to_json_value(const Phase& phase) {
  json out = json::object();
  // Anything that is not an ExchangePhase is read as a ComputePhase. std::get throws
  // std::bad_variant_access if the variant holds neither.
  if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
    out["Exchange"] = json{{"transfers", array_of(exchange->transfers)}};
  } else {
    const auto& compute = std::get<ComputePhase>(phase);
    out["Compute"] = json{{"commands", array_of(compute.commands)}, {"op", compute.op}};
  }
  return out;
}

json to_json_value(const Transfer& transfer) {
  return json{{"bytes", transfer.bytes},
              {"destination_tile", transfer.destination_tile},
              {"source_tile", transfer.source_tile},
              {"tensor", transfer.tensor}};
}

json to_json_value(const KernelCommand& command) {
  return json{{"inputs", integers(command.inputs)},
              {"output", command.output},
              {"specialization", to_json_value(command.specialization)},
              {"tile", command.tile}};
}

json to_json_value(const SpecializationKey& key) {
  return json{{"alignment", key.alignment},
              {"operation", key.operation},
              {"role", key.role},
              {"shape", integers(key.shape)},
              {"worker_count", static_cast<unsigned>(key.worker_count)}};
}

json to_json_value(const Allocation& allocation) {
  return json{{"address", allocation.address},       {"kind", to_json_value(allocation.kind)},
              {"live_from", allocation.live_from},   {"live_until", allocation.live_until},
              {"size", allocation.size},             {"tensor", allocation.tensor},
              {"tile", allocation.tile}};
}

json to_json_value(const AllocationKind& kind) {
  // A staging allocation becomes {"ExchangeStaging": {"phase": n}}. Every other alternative is
  // written as the bare string "Home".
  if (const auto* staging = std::get_if<ExchangeStaging>(&kind)) {
    json out = json::object();
    out["ExchangeStaging"] = json{{"phase", staging->phase}};
    return out;
  }
  return "Home";
}

json to_json_value(const LoweredExchangePhase& phase) {
  return json{{"cost", to_json_value(phase.cost)}, {"epochs", array_of(phase.epochs)}, {"phase", phase.phase}};
}

json to_json_value(const LoweredExchangeEpoch& epoch) {
  return json{{"cost", to_json_value(epoch.cost)},
              {"groups", array_of(epoch.groups)},
              {"tile_rows", tile_map(epoch.tile_rows, [](const std::vector<std::uint32_t>& words) {
                 return integers(words);
               })}};
}

json to_json_value(const LoweredExchangeGroup& group) {
  // receivers is a list of rows, so each row becomes its own integer array and the result is an
  // array of arrays.
  json receivers = json::array();
  for (const auto& row : group.receivers) receivers.push_back(integers(row));
  return json{{"addressing", to_json_value(group.addressing)},
              {"bytes", group.bytes},
              {"destination_tiles", integers(group.destination_tiles)},
              {"receivers", std::move(receivers)},
              {"sender", integers(group.sender)},
              {"source_tile", group.source_tile},
              {"tensor", group.tensor}};
}

json to_json_value(ExchangeAddressing addressing) {
  // Any value other than Relative is written as "Absolute".
  return addressing == ExchangeAddressing::Relative ? "Relative" : "Absolute";
}

json to_json_value(const ExchangeCost& cost) {
  return json{{"estimated_cycles", cost.estimated_cycles},
              {"launches", cost.launches},
              {"payload_words", cost.payload_words}};
}

}  // namespace ipu::compiler
