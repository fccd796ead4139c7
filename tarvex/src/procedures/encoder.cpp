#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const EncoderPlan&) { throw ipu::platform::Error("the encoder-plan subcommand is not available in this build"); }

void run(const EncoderReference&) { throw ipu::platform::Error("the encoder-reference subcommand is not available in this build"); }

}  // namespace tarvex
