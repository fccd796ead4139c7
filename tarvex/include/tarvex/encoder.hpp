#pragma once

#include <span>
#include <string>
#include <vector>

#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-compiler/schedule.hpp"

namespace tarvex {

// The encoder plan document: {"exchange": [...], "schedule": {...}}, two-space indent, no
// final newline.
std::string encoder_plan_document(const ipu::compiler::Schedule& schedule,
                                  std::span<const ipu::compiler::LoweredExchangePhase> exchange);

// sequence × hidden values, value i being (((i × 13) mod 257) − 128) / 128 in f32.
std::vector<float> encoder_synthetic_input(const ipu::compiler::EncoderConfig& config);

// "elements={} checksum={:.9} min={:.9} max={:.9}" of an output, reduced in f32 in order.
std::string format_reference_summary(std::span<const float> output);

}  // namespace tarvex
