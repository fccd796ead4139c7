#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ipu-package/application.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "memory_file.hpp"
#include "quiet_logs.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/package_fixtures.hpp"

std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {testing_support::package_bytes(testing_support::small_application()),
          testing_support::package_bytes(
              testing_support::single_tile_application(testing_support::tile_like_bytes(4096, 3), 5))};
}

// Records that take no room (alone, or paid for by padding), zeros that decode to far more than
// any tile holds, and host pages and inputs no session may map or read.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  std::vector<fuzz_seeds::Bytes> regressions = {
      testing_support::empty_tiles_zeros_bomb(7000),
      testing_support::padded_empty_tiles(1 << 18),
      testing_support::package_bytes(testing_support::host_exchange_application(0x100000001)),
      testing_support::package_bytes(testing_support::host_arena_application(5)),
      testing_support::package_bytes(testing_support::host_exchange_application(4096, std::uint64_t{1} << 62))};
  for (const char* list : {"tiles", "inputs", "entryPoints", "blobs"}) {
    regressions.push_back(testing_support::zero_size_records(list, 8'300'000));
  }
  return regressions;
}

// Any bytes: a package whose every tile yields its image, or a library error; never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ipu::package::Application app = ipu::package::Application::read(fuzz_seeds::memory_file(data, size));
    for (const ipu::package::TileImage& tile : app.tiles) {
      try {
        (void)app.tile_image(tile.physical_tile);
      } catch (const ipu::platform::Error&) {
      }
    }
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
