#pragma once

// The bound on a package's blob content, shared by the reader, the writer and every builder:
// the decoded bytes of all blobs together may not exceed the tile memory of the tiles that hold
// content, since no application places more into its tiles. A builder holds what it is about to
// make against it before making it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu-package/application.hpp"

namespace ipu::package {

// The most tiles a package fills: those of the C600, which every package targets.
inline constexpr std::uint64_t kMostContentTiles = 1472;

// The distinct physical tiles that hold at least one segment, counted up to kMostContentTiles.
// A tile record without segments costs nothing in the file, so only these may claim memory.
std::uint64_t content_tile_count(std::span<const TileImage> tiles);

// The most blob bytes a package of `content_tiles` tiles with content may hold: the tile memory
// of at least one and at most kMostContentTiles tiles.
std::uint64_t blob_bound(std::uint64_t content_tiles);

// Invalid "blob content exceeds the tile memory of the package".
PackageError blob_bound_exceeded();

// Throws blob_bound_exceeded() when `bytes` exceed blob_bound(content_tiles).
void check_blob_bound(std::uint64_t bytes, std::uint64_t content_tiles);

}  // namespace ipu::package
