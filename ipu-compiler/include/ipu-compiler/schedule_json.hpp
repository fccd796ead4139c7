#pragma once

#include <nlohmann/json.hpp>

#include "ipu-compiler/lowering.hpp"
#include "ipu-compiler/schedule.hpp"

// JSON values of a schedule and its lowered exchanges. Objects keep their members in
// ascending byte order of their keys (nlohmann::json's ordering); tile-keyed maps become
// objects with decimal keys; tensor and operation ids are bare integers; exchange words are
// decimal integers. None of these conversions fails.
namespace ipu::compiler {

nlohmann::json to_json_value(const Schedule& schedule);
nlohmann::json to_json_value(const Layout& layout);
nlohmann::json to_json_value(Sharding sharding);
nlohmann::json to_json_value(const Phase& phase);
nlohmann::json to_json_value(const Transfer& transfer);
nlohmann::json to_json_value(const KernelCommand& command);
nlohmann::json to_json_value(const SpecializationKey& key);
nlohmann::json to_json_value(const Allocation& allocation);
nlohmann::json to_json_value(const AllocationKind& kind);
nlohmann::json to_json_value(const LoweredExchangePhase& phase);
nlohmann::json to_json_value(const LoweredExchangeEpoch& epoch);
nlohmann::json to_json_value(const LoweredExchangeGroup& group);
nlohmann::json to_json_value(ExchangeAddressing addressing);
nlohmann::json to_json_value(const ExchangeCost& cost);

}  // namespace ipu::compiler
