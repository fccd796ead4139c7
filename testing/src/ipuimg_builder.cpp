/*
 * Builds IPUIMG byte images for tests from a template image and per-tile patch lists, and provides
 * the CRC-32 used for them. build_ipuimg writes a fixed header, a zeroed 16-byte table entry per
 * tile, the template, and then each tile's patch list. It then fills each table entry with the
 * list's offset, its size and the CRC of the patched image. A tile with same_list_as points at
 * another tile's list instead of writing its own. BuiltIpuimg keeps the bytes and list offsets, so
 * callers can rewrite table fields afterward.
 */
#include "testing/ipuimg_builder.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace testing_support {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint64_t offset, std::uint32_t value) {
  // The offset test comes first, so the subtraction cannot wrap; the whole 4-byte field must lie
  // inside out.
  if (offset > out.size() || out.size() - offset < 4) throw std::out_of_range("IPUIMG field outside the image");
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(offset) + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // This is one step of the reflected CRC-32: 0u - (c & 1) is all ones when the low bit is set,
    // which masks in the polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    table[i] = c;
  }
  return table;
}

void apply(std::vector<std::uint8_t>& image, const std::vector<IpuimgPatch>& patches) {
  for (const IpuimgPatch& patch : patches) {
    // The offset is checked first, so the subtraction cannot wrap for an offset past the end.
    if (patch.offset > image.size() || patch.data.size() > image.size() - patch.offset) {
      throw std::out_of_range("IPUIMG patch outside the template");
    }
    std::copy(patch.data.begin(), patch.data.end(), image.begin() + patch.offset);
  }
}

const std::vector<IpuimgPatch>& patches_of(const IpuimgLayout& layout, std::uint32_t tile) {
  const IpuimgTile& t = layout.tiles.at(tile);
  // same_list_as is followed one step only; at() throws std::out_of_range for a bad tile or target
  // index.
  return t.same_list_as ? layout.tiles.at(*t.same_list_as).patches : t.patches;
}

}  // namespace

std::uint32_t BuiltIpuimg::u32(std::uint64_t offset) const {
  std::uint32_t value = 0;
  // The value is read little-endian, from the highest byte down; at() throws if the four bytes run
  // past the end.
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes.at(static_cast<std::size_t>(offset) + i);
  return value;
}

void BuiltIpuimg::set_u32(std::uint64_t offset, std::uint32_t value) { put_u32(bytes, offset, value); }

void BuiltIpuimg::set_u64(std::uint64_t offset, std::uint64_t value) {
  // The low word is written first, so the 64-bit value is little-endian.
  put_u32(bytes, offset, static_cast<std::uint32_t>(value));
  put_u32(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

BuiltIpuimg build_ipuimg(const IpuimgLayout& layout) {
  const auto tile_count = static_cast<std::uint32_t>(layout.tiles.size());
  BuiltIpuimg built;
  std::vector<std::uint8_t>& out = built.bytes;
  // The header is an 8-byte magic followed by eight 32-bit little-endian fields, the last written
  // as 0: 40 bytes in all.
  out.assign({'I', 'P', 'U', 'I', 'M', 'G', '1', 0});
  append_u32(out, 1);
  append_u32(out, tile_count);
  append_u32(out, layout.linked_base_address);
  append_u32(out, static_cast<std::uint32_t>(layout.template_image.size()));
  append_u32(out, layout.entry_point);
  append_u32(out, table_crc32(layout.template_image));
  append_u32(out, layout.template_tile);
  append_u32(out, 0);
  // The table entries stay zero until the final loop, because list offsets are known only after
  // the lists are written.
  out.resize(out.size() + 16 * std::size_t{tile_count});
  built.template_offset = out.size();
  out.insert(out.end(), layout.template_image.begin(), layout.template_image.end());

  built.patch_lists.resize(tile_count);
  std::vector<std::uint32_t> list_sizes(tile_count);
  for (std::uint32_t i = 0; i < tile_count; ++i) {
    const IpuimgTile& tile = layout.tiles[i];
    // The shared offset and size are copied from entries already filled, so only a lower index
    // gets real values here.
    if (tile.same_list_as) {
      built.patch_lists[i] = built.patch_lists.at(*tile.same_list_as);
      list_sizes[i] = list_sizes.at(*tile.same_list_as);
      continue;
    }
    built.patch_lists[i] = out.size();
    for (const IpuimgPatch& patch : tile.patches) {
      append_u32(out, patch.offset);
      append_u32(out, static_cast<std::uint32_t>(patch.data.size()));
      out.insert(out.end(), patch.data.begin(), patch.data.end());
    }
    // The list size in bytes is 8 per patch plus the patch data.
    list_sizes[i] = static_cast<std::uint32_t>(out.size() - built.patch_lists[i]);
  }

  std::vector<std::uint8_t> image;
  for (std::uint32_t i = 0; i < tile_count; ++i) {
    built.set_u64(BuiltIpuimg::patch_offset(i), built.patch_lists[i]);
    built.set_u32(BuiltIpuimg::patch_size(i), list_sizes[i]);
    std::uint32_t crc = 0;
    // A tile with no patches reuses the template CRC already stored in the header.
    if (patches_of(layout, i).empty()) {
      crc = built.u32(BuiltIpuimg::kTemplateCrc);
    } else {
      image = layout.template_image;
      apply(image, patches_of(layout, i));
      crc = table_crc32(image);
    }
    built.set_u32(BuiltIpuimg::image_crc(i), crc);
  }
  return built;
}

std::vector<std::uint8_t> ipuimg_tile_image(const IpuimgLayout& layout, std::uint32_t tile) {
  std::vector<std::uint8_t> image = layout.template_image;
  apply(image, patches_of(layout, tile));
  return image;
}

// Gives the same result as table_crc32 for any input, processing one bit per step instead of one
// byte.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

std::uint32_t table_crc32(std::span<const std::uint8_t> bytes) {
  // The lookup table is built once, on the first call.
  static const std::array<std::uint32_t, 256> table = make_table();
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xffu] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

}  // namespace testing_support
