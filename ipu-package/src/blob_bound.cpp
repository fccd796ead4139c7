/*
 * Implements the shared blob bound: counts the distinct physical tiles that hold segments, clamps
 * that count into 1..kMostContentTiles, multiplies it by one tile's memory, and throws the Invalid
 * error when decoded blob bytes exceed the product.
 */
#include "ipu-package/blob_bound.hpp"

#include <algorithm>
#include <vector>

namespace ipu::package {

std::uint64_t content_tile_count(std::span<const TileImage> tiles) {
  std::vector<std::uint32_t> seen;  // sorted
  for (const TileImage& tile : tiles) {
    if (tile.segments.empty()) continue;
    const auto at = std::lower_bound(seen.begin(), seen.end(), tile.physical_tile);
    if (at != seen.end() && *at == tile.physical_tile) continue;
    seen.insert(at, tile.physical_tile);
    // Stops at the cap because blob_bound clamps there anyway, so further tiles could not raise
    // the bound.
    if (seen.size() == kMostContentTiles) break;
  }
  return seen.size();
}

std::uint64_t blob_bound(std::uint64_t content_tiles) {
  // E.g. 0 content tiles gives 1 * 0x9c000 = 638976 bytes; 2000 gives 1472 * 638976.
  return std::clamp<std::uint64_t>(content_tiles, 1, kMostContentTiles) * kTileMemorySize;
}

PackageError blob_bound_exceeded() {
  return PackageError::invalid("blob content exceeds the tile memory of the package");
}

void check_blob_bound(std::uint64_t bytes, std::uint64_t content_tiles) {
  if (bytes > blob_bound(content_tiles)) throw blob_bound_exceeded();
}

}  // namespace ipu::package
