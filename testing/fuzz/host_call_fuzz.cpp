#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_session.hpp"
#include "ipu-package/application.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-sim/simulator.hpp"
#include "memory_file.hpp"
#include "quiet_logs.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/package_fixtures.hpp"

// One host call of a package's host exchange, both derived from the input: the exchange (once it
// passes the package rules, as every package that reaches a session does) and the call's input
// bytes, as host-run hands them to the session. An input that starts with kPackageInput is
// instead a package file whose first call runs with zeros as its input: the form the fixture
// builders write regressions in.
namespace {

using namespace ipu::package;

// Page sizes stay a few system pages at most, so the arena stays small, or lie beyond 32 bits,
// where they must be refused before anything is mapped.
constexpr std::uint64_t kLargestPage = 0x3000;
// An input at most this long is padded or cut to the length its call expects.
constexpr std::uint64_t kLargestExactInput = 0x10000;

constexpr std::string_view kPackageInput{"TVX\0", 4};

std::uint32_t page_index(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<std::uint32_t>(0, 4); }

std::uint64_t page_size(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    return in.ConsumeIntegralInRange<std::uint64_t>(ipu::driver::kMaxHostBuffer + 1, UINT64_MAX);
  }
  return in.ConsumeIntegralInRange<std::uint64_t>(0, kLargestPage);
}

// Mostly small, sometimes anything.
std::uint64_t offset(FuzzedDataProvider& in, std::uint64_t near) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeIntegral<std::uint64_t>();
  return in.ConsumeIntegralInRange<std::uint64_t>(0, near);
}

HostExchange exchange(FuzzedDataProvider& in) {
  HostExchange host;
  host.startup_mark = in.ConsumeIntegral<std::uint32_t>();
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) {
    host.pages.push_back(HostPage{page_index(in), page_size(in)});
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

std::optional<Application> read_package(std::span<const std::uint8_t> bytes) {
  try {
    return Application::read(fuzz_seeds::memory_file(bytes.data(), bytes.size()));
  } catch (const ipu::platform::Error&) {
    return std::nullopt;
  }
}

// The call of one run and its input.
struct Run {
  HostExchange host;
  std::string name;
  std::vector<std::uint8_t> input;
};

std::optional<Run> fuzzed_run(const std::uint8_t* data, std::size_t size, testing_support::sim::Config& config) {
  static const Application base = testing_support::single_tile_application({1, 2, 3, 4});
  FuzzedDataProvider in(data, size);
  config.page_size = in.PickValueInArray({4096L, 16384L, 65536L, 3000L});
  Application app = base;
  app.host_exchange = exchange(in);
  try {
    app.validate();
  } catch (const ipu::platform::Error&) {
    return std::nullopt;
  }
  Run run;
  run.name = in.ConsumeBool() ? in.ConsumeRandomLengthString(4)
                              : app.host_exchange.calls[in.ConsumeIntegralInRange<std::size_t>(
                                                             0, app.host_exchange.calls.size() - 1)]
                                    .name;
  run.input = call_input(in, app.host_exchange, run.name);
  run.host = std::move(app.host_exchange);
  return run;
}

// A package's first call, with as many zeros as it takes when that is little, else none.
std::optional<Run> package_run(std::span<const std::uint8_t> package) {
  std::optional<Application> app = read_package(package);
  if (!app || app->host_exchange.calls.empty()) return std::nullopt;
  Run run;
  run.name = app->host_exchange.calls[0].name;
  const auto expected = ipu::driver::slices_end(app->host_exchange.calls[0].inputs);
  if (expected && *expected <= kLargestExactInput) run.input.resize(*expected);
  run.host = std::move(app->host_exchange);
  return run;
}

}  // namespace

fuzz_seeds::Bytes package_input(const Application& app) {
  fuzz_seeds::Bytes input(kPackageInput.begin(), kPackageInput.end());
  const fuzz_seeds::Bytes package = testing_support::package_bytes(app);
  input.insert(input.end(), package.begin(), package.end());
  return input;
}

// Inputs are read as field values, so any bytes do; packages with a host exchange give varied ones.
std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {testing_support::package_bytes(testing_support::small_application()),
          testing_support::random_bytes(512, 21), testing_support::tile_like_bytes(512, 22),
          package_input(testing_support::host_exchange_application(4096))};
}

// A page that the attach request cannot name, an input of 2^62 bytes and an output of 1 TiB.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  Application output = testing_support::host_exchange_application(4096);
  output.host_exchange.calls[0].outputs = {HostSlice{1, 0, std::uint64_t{1} << 40, 16}};
  return {package_input(testing_support::host_exchange_application(0x100000001)),
          package_input(testing_support::host_exchange_application(4096, std::uint64_t{1} << 62)),
          package_input(output)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing_support::sim::Config config;
  const std::span<const std::uint8_t> bytes(data, size);
  const bool package = bytes.size() >= kPackageInput.size() &&
                       std::equal(kPackageInput.begin(), kPackageInput.end(), bytes.begin());
  const std::optional<Run> run =
      package ? package_run(bytes.subspan(kPackageInput.size())) : fuzzed_run(data, size, config);
  if (!run) return 0;
  auto& sim = testing_support::sim::reset(config);
  {
    const ipu::driver::Device device = ipu::driver::Device::open("/dev/ipu0");
    try {
      ipu::driver::HostSession session(device, run->host);
      session.start();
      (void)session.invoke(run->name, run->input);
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
