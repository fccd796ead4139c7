#include "ipu-platform/error.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

void run(const ExchangePlan&) { throw ipu::platform::Error("the exchange-plan subcommand is not available in this build"); }

}  // namespace tarvex
