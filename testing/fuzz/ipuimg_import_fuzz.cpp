#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "ipu-package/application.hpp"
#include "ipu-package/ipuimg.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "quiet_logs.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/ipuimg_builder.hpp"
#include "testing/package_fixtures.hpp"

namespace {

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Rewrites the template and tile checksums to match, so that mutations reach the conversion
// behind them. A plain re-implementation of the patch walk; it gives up where the format breaks.
void fix_checksums(std::vector<std::uint8_t>& b) {
  if (b.size() < 40) return;
  const std::uint64_t tiles = get32(b, 12);
  const std::uint64_t size = get32(b, 20);
  const std::uint64_t records_end = 40 + 16 * tiles;
  if (records_end + size > b.size()) return;
  const std::span<const std::uint8_t> templ(b.data() + records_end, size);
  put32(b, 28, ipu::package::crc32(templ));
  for (std::uint64_t i = 0; i < tiles; ++i) {
    const std::uint64_t record = 40 + 16 * i;
    std::uint64_t cursor = std::uint64_t{get32(b, record)} | std::uint64_t{get32(b, record + 4)} << 32;
    const std::uint64_t patch_size = get32(b, record + 8);
    if (cursor > b.size() || patch_size > b.size() - cursor) return;
    const std::uint64_t end = cursor + patch_size;
    std::vector<std::uint8_t> image(templ.begin(), templ.end());
    while (cursor < end) {
      if (cursor + 8 > b.size()) return;
      const std::uint64_t offset = get32(b, cursor);
      const std::uint64_t n = get32(b, cursor + 4);
      cursor += 8;
      if (cursor + n > end || offset + n > size) return;
      if (n != 0) std::memcpy(image.data() + offset, b.data() + cursor, n);
      cursor += n;
    }
    put32(b, record + 12, ipu::package::crc32(image));
  }
}

}  // namespace

std::vector<fuzz_seeds::Bytes> harness_seeds() {
  testing_support::IpuimgLayout layout{.template_image = testing_support::tile_like_bytes(256, 7)};
  layout.tiles.resize(3);
  layout.tiles[1].patches = {{.offset = 8, .data = {1, 2, 3}}, {.offset = 200, .data = {4, 5, 6, 7}}};
  layout.tiles[2].same_list_as = 1;
  std::vector<fuzz_seeds::Bytes> seeds;
  for (const std::uint8_t fix : {0, 1}) {
    fuzz_seeds::Bytes seed{fix};
    const auto image = testing_support::build_ipuimg(layout).bytes;
    seed.insert(seed.end(), image.begin(), image.end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Headers that claim every tile record and a template of 4 GiB in a file of a few bytes; 5,000
// distinct images of the tile memory's size in 779 KB; patch lists nested over one run in 350 KB.
// The checksums of the last two are right as they stand.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  testing_support::IpuimgLayout layout{.template_image = testing_support::tile_like_bytes(64, 8)};
  layout.tiles.resize(2);
  std::vector<fuzz_seeds::Bytes> regressions;
  using testing_support::BuiltIpuimg;
  for (const std::uint64_t field : {BuiltIpuimg::kTileCount, BuiltIpuimg::kImageSize}) {
    testing_support::BuiltIpuimg image = testing_support::build_ipuimg(layout);
    image.set_u32(field, 0xffffffff);
    fuzz_seeds::Bytes input{1};
    input.insert(input.end(), image.bytes.begin(), image.bytes.end());
    regressions.push_back(std::move(input));
  }
  for (fuzz_seeds::Bytes image : {testing_support::ipuimg_distinct_lists(5000), testing_support::ipuimg_nested_lists(12'500)}) {
    image.insert(image.begin(), 0);
    regressions.push_back(std::move(image));
  }
  return regressions;
}

// The first byte chooses whether checksums are made right; the rest is the image. Any image
// gives an application that is valid and has every tile's image, or a library error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> image(data + 1, data + size);
  if (data[0] & 1) fix_checksums(image);
  ipu::package::Application app;
  try {
    app = ipu::package::Application::import_ipuimg(image);
  } catch (const ipu::platform::Error&) {
    return 0;
  }
  app.validate();
  for (const ipu::package::TileImage& tile : app.tiles) (void)app.tile_image(tile.physical_tile);
  return 0;
}
