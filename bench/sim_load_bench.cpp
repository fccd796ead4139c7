/*
 * Times the simulated device boot model accepting a full load of tile images, batch by batch,
 * against a plain memcpy of the same bytes. Each iteration first times copying every tile image
 * into fresh TileMemory, then builds a BootModel whose first callback counts violations and whose
 * second hands it each tile's writable memory. For each batch, frame_batch rewrites the transport
 * buffer, and the model is fenced, marked and acknowledged on it in that order. The model time
 * becomes the manual iteration time, and an iteration is skipped with an error on any violation or
 * when fewer than kTiles tiles are loaded.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ipu-sim/boot_model.hpp"
#include "ipu-sim/tile_memory.hpp"

namespace {

namespace sim = testing_support::sim;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint32_t kFrames = 644;

// Distinct tile-like bytes: a different pattern per tile and position.
std::uint8_t image_byte(std::uint32_t tile, std::size_t at) {
  return static_cast<std::uint8_t>((at * 2654435761u) >> 13 ^ tile * 97);
}

void put_u32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// Writes the batch that starts at `first` the way the loader frames it.
void frame_batch(std::vector<std::uint8_t>& transport, std::uint32_t first) {
  // Zeroing first keeps bytes of the previous batch out of unused regions of the buffer.
  std::fill(transport.begin(), transport.end(), 0);
  // Frames follow the descriptor area, while each slot's 8-byte descriptor at 8 × slot holds the
  // frame offset and then the frame count.
  std::size_t offset = sim::kDescriptorArea;
  for (std::uint32_t slot = 0; slot < sim::kBatchTiles; ++slot) {
    const std::uint32_t tile = first + slot;
    put_u32(transport.data() + 8 * slot, static_cast<std::uint32_t>(offset));
    put_u32(transport.data() + 8 * slot + 4, kFrames);
    for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
      std::uint8_t* out = transport.data() + offset + std::size_t{frame} * sim::kFrameSize;
      put_u32(out, frame);
      put_u32(out + 4, tile);
      // Only a tile's final frame carries the last-frame flag; every other frame writes 0 there.
      put_u32(out + 8, frame + 1 == kFrames ? sim::kLastFrameFlag : 0);
      // Payload byte i of frame f is image byte f × kFramePayload + i, so a tile's payloads
      // concatenated equal its slice of `images`.
      for (std::size_t i = 0; i < sim::kFramePayload; ++i)
        out[16 + i] = image_byte(tile, std::size_t{frame} * sim::kFramePayload + i);
      std::memset(out + 1008, 0xff, 16);
    }
    // A tile's frames are contiguous, and the next tile starts right after its kFrames frames.
    offset += std::size_t{kFrames} * sim::kFrameSize;
  }
}

// Target: the device model receives a full-scale load (1472 tiles of 644 frames, every batch
// taken at the host's fence, decoded, checked, hashed and compared again at its answer) within 4
// times one memcpy of the same tile bytes into fresh memory. ratio = model time / memcpy time.
void BM_SimulatedDeviceLoad(benchmark::State& state) {
  std::vector<std::uint8_t> transport(sim::kTransportSize);
  const std::size_t tile_bytes = std::size_t{kFrames} * sim::kFramePayload;
  std::vector<std::uint8_t> images(std::size_t{kTiles} * tile_bytes);
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    for (std::size_t i = 0; i < tile_bytes; ++i) images[tile * tile_bytes + i] = image_byte(tile, i);
  }
  double model_seconds = 0;
  double copy_seconds = 0;
  for (auto _ : state) {
    {
      // The copy baseline lives in its own scope, so its memory is released before the model's is
      // allocated.
      std::vector<sim::TileMemory> memory(kTiles);
      const auto t0 = Clock::now();
      for (std::uint32_t tile = 0; tile < kTiles; ++tile)
        std::memcpy(memory[tile].writable().data() + 0x10, images.data() + tile * tile_bytes, tile_bytes);
      copy_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      benchmark::DoNotOptimize(memory.back().bytes().data());
    }
    std::vector<sim::TileMemory> memory(kTiles);
    std::size_t violations = 0;
    std::string first_violation;
    sim::BootModel model([&](const std::string& what) {
                           // Only the first violation's text is kept; later ones are only counted.
                           if (violations++ == 0) first_violation = what;
                         },
                         [&](std::uint16_t tile) { return memory[tile].writable(); });
    sim::MarkContext context;
    context.transport = transport;
    context.fenced = true;
    context.bootloader_installed = true;
    context.exchange_parked = true;
    context.primary_operational = true;
    double seconds = 0;
    for (std::uint32_t first = 0; first < kTiles; first += sim::kBatchTiles) {
      frame_batch(transport, first);
      // Framing stays outside the timed span.
      const auto t0 = Clock::now();
      model.fence(transport);
      model.mark(1, context);
      model.acknowledge(transport);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    model_seconds += seconds;
    state.SetIterationTime(seconds);
    if (violations != 0 || model.loaded().size() != kTiles) {
      const std::string error = "the model refused the load: " + first_violation;
      state.SkipWithError(error.c_str());
    }
  }
  // Both sums cover every iteration; with 0.8 s of model time and 0.2 s of copying the ratio is 4,
  // the target's limit.
  state.counters["ratio"] = model_seconds / copy_seconds;
}
BENCHMARK(BM_SimulatedDeviceLoad)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
