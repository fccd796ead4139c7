#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_session.hpp"
#include "ipu-package/application.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-sim/simulator.hpp"
#include "quiet_logs.hpp"
#include "testing/package_fixtures.hpp"

// One host call of a package's host exchange, both derived from the input: the exchange (once it
// passes the package rules, as every package that reaches a session does) and the call's input
// bytes, as host-run hands them to the session.
namespace {

using namespace ipu::package;

// Page sizes stay a few system pages at most, so the arena stays small.
constexpr std::uint64_t kLargestPage = 0x3000;
// An input at most this long is padded or cut to the length its call expects.
constexpr std::uint64_t kLargestExactInput = 0x10000;

std::uint32_t page_index(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<std::uint32_t>(0, 4); }

// Mostly small, sometimes anything.
std::uint64_t offset(FuzzedDataProvider& in, std::uint64_t near) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeIntegral<std::uint64_t>();
  return in.ConsumeIntegralInRange<std::uint64_t>(0, near);
}

HostExchange exchange(FuzzedDataProvider& in) {
  HostExchange host;
  host.startup_mark = in.ConsumeIntegral<std::uint32_t>();
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) {
    host.pages.push_back(HostPage{page_index(in), in.ConsumeIntegralInRange<std::uint64_t>(0, kLargestPage)});
  }
  host.command_page = page_index(in);
  host.command_offset = offset(in, kLargestPage);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) host.attach_order.push_back(page_index(in));
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) {
    HostCall& call = host.calls.emplace_back();
    call.name = in.ConsumeRandomLengthString(4);
    call.command = in.ConsumeIntegral<std::uint32_t>();
    call.phases = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    for (auto* slices : {&call.inputs, &call.outputs}) {
      for (int s = in.ConsumeIntegralInRange(0, 3); s > 0; --s) {
        slices->push_back(HostSlice{page_index(in), offset(in, kLargestPage), offset(in, 0x100),
                                    offset(in, kLargestPage)});
      }
    }
  }
  return host;
}

// The input of the named call: the rest of the bytes, often made exactly as long as it must be.
std::vector<std::uint8_t> call_input(FuzzedDataProvider& in, const HostExchange& host, const std::string& name) {
  const bool exact = in.ConsumeBool();
  std::vector<std::uint8_t> input = in.ConsumeRemainingBytes<std::uint8_t>();
  if (!exact) return input;
  for (const HostCall& call : host.calls) {
    if (call.name != name) continue;
    const auto expected = ipu::driver::slices_end(call.inputs);
    if (expected && *expected <= kLargestExactInput) input.resize(*expected);
    break;
  }
  return input;
}

void abort_unless(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

// Inputs are read as field values, so any bytes do; packages with a host exchange give varied ones.
std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {testing_support::package_bytes(testing_support::small_application()),
          testing_support::random_bytes(512, 21), testing_support::tile_like_bytes(512, 22)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Application base = testing_support::single_tile_application({1, 2, 3, 4});
  FuzzedDataProvider in(data, size);
  testing_support::sim::Config config;
  config.page_size = in.PickValueInArray({4096L, 16384L, 65536L, 3000L});
  auto& sim = testing_support::sim::reset(config);

  Application app = base;
  app.host_exchange = exchange(in);
  try {
    app.validate();
  } catch (const ipu::platform::Error&) {
    return 0;
  }
  const std::string name =
      in.ConsumeBool() ? in.ConsumeRandomLengthString(4)
                       : app.host_exchange.calls[in.ConsumeIntegralInRange<std::size_t>(0, app.host_exchange.calls.size() - 1)].name;
  const std::vector<std::uint8_t> input = call_input(in, app.host_exchange, name);
  {
    const ipu::driver::Device device = ipu::driver::Device::open("/dev/ipu0");
    try {
      ipu::driver::HostSession session(device, app.host_exchange);
      session.start();
      (void)session.invoke(name, input);
    } catch (const ipu::platform::Error&) {
    }
  }
  // Whatever the call did, the session and the device gave everything back.
  abort_unless(sim.attached_buffers().empty());
  abort_unless(sim.live_mappings() == 0);
  abort_unless(sim.open_descriptors() == 0);
  abort_unless(sim.violations().empty());
  return 0;
}
