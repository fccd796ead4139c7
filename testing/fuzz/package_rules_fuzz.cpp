#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "memory_file.hpp"
#include "quiet_logs.hpp"
#include "testing/package_fixtures.hpp"

// Applications built field by field, so that the rules, tile images and the writer see
// records that no byte mutation of a digest-sealed package would reach.
namespace {

using namespace ipu::package;

// Mostly values near tile memory, sometimes anything.
std::uint32_t address(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeIntegral<std::uint32_t>();
  return kTileMemoryBase - 16 + in.ConsumeIntegralInRange<std::uint32_t>(0, kTileMemorySize + 32);
}
std::uint32_t small(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
}

Application build(FuzzedDataProvider& in) {
  Application app;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    app.add_blob(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64)));
  }
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    TileImage& tile = app.tiles.emplace_back();
    tile.physical_tile = in.ConsumeIntegralInRange<std::uint32_t>(0, 5);
    tile.entry_point = address(in);
    tile.command_address = in.ConsumeBool() ? 0 : address(in);
    tile.diagnostic_address = in.ConsumeBool() ? 0 : address(in);
    for (int s = in.ConsumeIntegralInRange(0, 3); s > 0; --s) {
      tile.segments.push_back(Segment{.address = address(in),
                                      .memory_size = small(in),
                                      .blob = in.ConsumeIntegralInRange<std::size_t>(0, app.blobs.size()),
                                      .blob_offset = small(in),
                                      .file_size = small(in),
                                      .flags = in.ConsumeIntegralInRange<std::uint32_t>(0, 8)});
    }
  }
  for (auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
      Binding& binding = list->emplace_back();
      binding.name = in.ConsumeRandomLengthString(8);
      binding.dtype = in.ConsumeRandomLengthString(8);
      binding.shape = {small(in)};
      for (int s = in.ConsumeIntegralInRange(0, 2); s > 0; --s) {
        binding.slices.push_back(RegionSlice{in.ConsumeIntegralInRange<std::uint32_t>(0, 5), address(in), small(in),
                                             in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : small(in)});
      }
    }
  }
  HostExchange& host = app.host_exchange;
  host.startup_mark = small(in);
  host.command_page = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  host.command_offset = small(in);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    host.pages.push_back(HostPage{in.ConsumeIntegralInRange<std::uint32_t>(0, 3), small(in)});
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    host.attach_order.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, 3));
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    HostCall& call = host.calls.emplace_back();
    call.name = in.ConsumeRandomLengthString(8);
    call.command = small(in);
    call.phases = small(in);
    for (auto* slices : {&call.inputs, &call.outputs}) {
      for (int s = in.ConsumeIntegralInRange(0, 2); s > 0; --s) {
        slices->push_back(HostSlice{in.ConsumeIntegralInRange<std::uint32_t>(0, 3), small(in), small(in),
                                    in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : small(in)});
      }
    }
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    app.entry_points.push_back(EntryPoint{in.ConsumeRandomLengthString(8), small(in), small(in)});
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    app.device_config_writes.push_back(DeviceConfigWrite{small(in), in.ConsumeIntegral<std::uint32_t>()});
  }
  return app;
}

}  // namespace

// Inputs are read as field values, so any bytes do; a package's own bytes give varied ones.
std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {testing_support::package_bytes(testing_support::small_application()),
          testing_support::random_bytes(256, 11), testing_support::tile_like_bytes(512, 12)};
}

// Its inputs are field values whose counts the harness bounds itself: none found so far.
std::vector<fuzz_seeds::Bytes> harness_regressions() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Application app = build(in);
  bool valid = true;
  try {
    app.validate();
  } catch (const ipu::platform::Error&) {
    valid = false;
  }
  if (!valid) {
    // Even a broken application yields images without reading outside a blob; only those
    // small enough to hold are asked for.
    for (const TileImage& tile : app.tiles) {
      // tile_image looks at the first tile of a number.
      if (&tile != &*std::find_if(app.tiles.begin(), app.tiles.end(), [&](const TileImage& t) {
            return t.physical_tile == tile.physical_tile;
          })) {
        continue;
      }
      std::uint64_t low = UINT64_MAX, high = 0;
      for (const Segment& s : tile.segments) {
        low = std::min<std::uint64_t>(low, s.address);
        high = std::max<std::uint64_t>(high, std::uint64_t{s.address} + s.memory_size);
      }
      if (high > low && high - low > (64u << 20)) continue;
      try {
        (void)app.tile_image(tile.physical_tile);
      } catch (const ipu::platform::Error&) {
      }
    }
    return 0;
  }
  // A valid application: every tile with segments has an image, and it writes and reads back
  // unchanged.
  for (const TileImage& tile : app.tiles) {
    if (!tile.segments.empty()) (void)app.tile_image(tile.physical_tile);
  }
  File file = fuzz_seeds::memory_file(nullptr, 0);
  const int fd = dup(file.fd());
  if (fd < 0) std::abort();
  try {
    app.write(std::move(file));  // texts that are not UTF-8 are refused here
  } catch (const ipu::platform::Error&) {
    close(fd);
    return 0;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  if (Application::read(File(fd)) != app) std::abort();  // any error here is a finding
  return 0;
}
