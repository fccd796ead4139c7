#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "memory_file.hpp"
#include "provider_bytes.hpp"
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

namespace {

// The input from which build() makes `app`, for the applications it can make: addresses and
// small values always take the branch of any 32-bit value.
class InputWriter {
 public:
  fuzz_seeds::Bytes input(const Application& app) {
    count(app.blobs.size(), 3);
    for (const Blob& blob : app.blobs) {
      out_.in_range(blob.bytes.size(), 0, 64);
      out_.bytes(blob.bytes);
    }
    count(app.tiles.size(), 4);
    for (const TileImage& tile : app.tiles) write(tile, app.blobs.size());
    for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
      count(list->size(), 2);
      for (const Binding& binding : *list) write(binding);
    }
    write(app.host_exchange);
    count(app.entry_points.size(), 2);
    for (const EntryPoint& entry : app.entry_points) {
      out_.string(entry.name, 8);
      any(entry.command);
      any(entry.external_syncs);
    }
    count(app.device_config_writes.size(), 3);
    for (const DeviceConfigWrite& config : app.device_config_writes) {
      any(config.offset);
      out_.in_range(config.value, 0, UINT32_MAX);
    }
    return out_.finish();
  }

 private:
  void count(std::size_t n, std::size_t most) { out_.in_range(n, 0, most); }
  // address() and small() alike.
  void any(std::uint64_t value) {
    out_.boolean(true);
    out_.in_range(value, 0, UINT32_MAX);
  }
  void optional_address(std::uint32_t value) {
    out_.boolean(value == 0);
    if (value != 0) any(value);
  }
  void size(std::uint64_t value) {
    out_.boolean(true);
    out_.in_range(value, 0, UINT64_MAX);
  }
  void write(const TileImage& tile, std::size_t blob_count) {
    out_.in_range(tile.physical_tile, 0, 5);
    any(tile.entry_point);
    optional_address(tile.command_address);
    optional_address(tile.diagnostic_address);
    count(tile.segments.size(), 3);
    for (const Segment& s : tile.segments) {
      any(s.address);
      any(s.memory_size);
      out_.in_range(s.blob, 0, blob_count);
      any(s.blob_offset);
      any(s.file_size);
      out_.in_range(s.flags, 0, 8);
    }
  }
  void write(const Binding& binding) {
    out_.string(binding.name, 8);
    out_.string(binding.dtype, 8);
    any(binding.shape.at(0));
    count(binding.slices.size(), 2);
    for (const RegionSlice& slice : binding.slices) {
      out_.in_range(slice.tile, 0, 5);
      any(slice.tile_address);
      any(slice.file_offset);
      size(slice.size);
    }
  }
  void write(const HostExchange& host) {
    any(host.startup_mark);
    out_.in_range(host.command_page, 0, 3);
    any(host.command_offset);
    count(host.pages.size(), 3);
    for (const HostPage& page : host.pages) {
      out_.in_range(page.index, 0, 3);
      any(page.size);
    }
    count(host.attach_order.size(), 3);
    for (const std::uint32_t index : host.attach_order) out_.in_range(index, 0, 3);
    count(host.calls.size(), 2);
    for (const HostCall& call : host.calls) {
      out_.string(call.name, 8);
      any(call.command);
      any(call.phases);
      for (const auto* slices : {&call.inputs, &call.outputs}) {
        count(slices->size(), 2);
        for (const HostSlice& slice : *slices) {
          out_.in_range(slice.page, 0, 3);
          any(slice.page_offset);
          any(slice.file_offset);
          size(slice.size);
        }
      }
    }
  }

  fuzz_seeds::ProviderBytes out_;
};

// One tile with a segment of blob bytes, a binding on it, a host call on one page: every rule
// holds, so the application is written and read back.
Application valid_application() {
  Application app;
  const std::size_t blob = app.add_blob(testing_support::random_bytes(48, 31));
  app.tiles.push_back(TileImage{.physical_tile = 3,
                                .entry_point = kTileMemoryBase,
                                .command_address = kTileMemoryBase + 0x100,
                                .segments = {Segment{.address = kTileMemoryBase, .memory_size = 0x100, .blob = blob,
                                                     .blob_offset = 8, .file_size = 40, .flags = 7}}});
  app.inputs.push_back(Binding{"in", "f32", {4}, {RegionSlice{3, kTileMemoryBase + 0x200, 0, 16}}});
  app.outputs.push_back(Binding{"out\\1", "u8", {16}, {RegionSlice{3, kTileMemoryBase + 0x300, 0, 16}}});
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 2,
      .command_offset = 0xffc,
      .pages = {HostPage{2, 0x1000}},
      .attach_order = {2},
      .calls = {HostCall{"echo", 5, 1, {HostSlice{2, 0, 0, 16}}, {HostSlice{2, 16, 0, 16}}}}};
  app.entry_points.push_back(EntryPoint{"main", 1, 0});
  app.device_config_writes.push_back(DeviceConfigWrite{0x10, 0xdeadbeef});
  return app;
}

// Segments ending past 0xffffffff, reading past their blob, or naming no blob: the rules refuse
// them, and the images of such tiles read nothing outside a blob.
Application hostile_segments() {
  Application app;
  const std::size_t blob = app.add_blob(testing_support::random_bytes(16, 32));
  app.tiles.push_back(TileImage{
      .physical_tile = 0,
      .segments = {Segment{.address = 0xffffff00, .memory_size = 0x200, .blob = blob, .file_size = 16}}});
  app.tiles.push_back(TileImage{
      .physical_tile = 1,
      .segments = {Segment{.address = kTileMemoryBase, .memory_size = 0x100, .blob = blob, .blob_offset = 8, .file_size = 64},
                   Segment{.address = kTileMemoryBase + 0x100, .memory_size = 0x10, .blob = 1, .file_size = 8}}});
  return app;
}

// A valid application but for a binding name that is not UTF-8: the writer refuses it.
Application name_not_utf8() {
  Application app = valid_application();
  app.weights.push_back(Binding{"w\xff", "f16", {0}, {}});
  return app;
}

}  // namespace

// Field values the fuzzer took long to reach: applications the rules accept, and segments at
// the edges of the address space and of their blobs. Each input is checked to build its
// application, so that none stops meaning what it says when build() changes.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  std::vector<fuzz_seeds::Bytes> inputs;
  for (const Application& app : {valid_application(), hostile_segments(), name_not_utf8()}) {
    fuzz_seeds::Bytes input = InputWriter().input(app);
    FuzzedDataProvider in(input.data(), input.size());
    if (build(in) != app) {
      std::fprintf(stderr, "regression input %zu does not build its application\n", inputs.size());
      std::exit(1);
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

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
