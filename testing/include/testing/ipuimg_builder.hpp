#pragma once

// Builds legacy IPUIMG images (version 1) for tests and benchmarks: header, tile records,
// template, patch lists and CRCs. `build_ipuimg` returns the bytes together with where things
// went, so that a test can break any field afterwards.
//
//   IpuimgLayout layout{.template_image = bytes};
//   layout.tiles.resize(4);                                  // four tiles, no patches
//   layout.tiles[2].patches.push_back({.offset = 8, .data = {1, 2, 3}});
//   layout.tiles[3].same_list_as = 2;                        // record 3 points at list 2
//   BuiltIpuimg image = build_ipuimg(layout);

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace testing_support {

struct IpuimgPatch {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> data{};
};

struct IpuimgTile {
  std::vector<IpuimgPatch> patches{};
  // Point this tile's record at the list of an earlier tile instead of storing its own.
  std::optional<std::uint32_t> same_list_as{};
};

struct IpuimgLayout {
  std::vector<std::uint8_t> template_image{};
  std::uint32_t linked_base_address = 0x4c000;
  std::uint32_t entry_point = 0x4c000;
  std::uint32_t template_tile = 0;
  std::vector<IpuimgTile> tiles{};  // one record each, in order
};

struct BuiltIpuimg {
  std::vector<std::uint8_t> bytes;
  std::uint64_t template_offset = 0;
  std::vector<std::uint64_t> patch_lists;  // file offset of each tile's patch list

  static constexpr std::uint64_t kVersion = 8;
  static constexpr std::uint64_t kTileCount = 12;
  static constexpr std::uint64_t kLinkedBase = 16;
  static constexpr std::uint64_t kImageSize = 20;
  static constexpr std::uint64_t kEntryPoint = 24;
  static constexpr std::uint64_t kTemplateCrc = 28;
  static constexpr std::uint64_t kTemplateTile = 32;
  static constexpr std::uint64_t kReserved = 36;
  // Fields of record `tile`.
  static constexpr std::uint64_t patch_offset(std::uint32_t tile) { return 40 + 16 * std::uint64_t{tile}; }
  static constexpr std::uint64_t patch_size(std::uint32_t tile) { return patch_offset(tile) + 8; }
  static constexpr std::uint64_t image_crc(std::uint32_t tile) { return patch_offset(tile) + 12; }

  std::uint32_t u32(std::uint64_t offset) const;
  void set_u32(std::uint64_t offset, std::uint32_t value);
  void set_u64(std::uint64_t offset, std::uint64_t value);
};

// Header, records, template, then the patch lists in tile order; every CRC is right.
BuiltIpuimg build_ipuimg(const IpuimgLayout& layout);

// The image that tile `tile` of `layout` should import as.
std::vector<std::uint8_t> ipuimg_tile_image(const IpuimgLayout& layout, std::uint32_t tile);

// CRC-32 (IEEE 802.3) computed bit by bit: the oracle for every faster implementation.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> bytes);
// The same CRC from a byte table, fast enough for full-size images.
std::uint32_t table_crc32(std::span<const std::uint8_t> bytes);

}  // namespace testing_support
