/*
 * Computes an application's build digest as one fixed-order SHA-256 stream of its header
 * constants, blob digests, tiles, bindings, host exchange, entry points and device config writes.
 * Every integer goes in little-endian at its field's width, and every list or text is preceded by
 * its length as a u64, so adjacent fields cannot run into one another. Blobs enter only through
 * their stored digests, so the result does not depend on whether their bytes were kept.
 * DigestWriter gathers the many small writes in a 4 KiB buffer before each SHA-256 update.
 */
#include <array>
#include <cstring>
#include <string_view>

#include "ipu-package/application.hpp"

namespace ipu::package {

namespace {

// Feeds little-endian integers and texts into SHA-256 through a small buffer, so that the
// many short fields of an application cost one digest update per buffer, not one each.
class DigestWriter {
 public:
  void u32(std::uint32_t value) { integer(value); }
  void u64(std::uint64_t value) { integer(value); }
  void bytes(std::span<const std::uint8_t> data) {
    // When the data does not fit in the rest of the buffer, the buffered bytes go first so the
    // order is kept; data larger than the whole buffer then goes straight to SHA-256 instead of
    // being copied in pieces.
    if (data.size() > buffer_.size() - used_) {
      flush();
      if (data.size() > buffer_.size()) {
        sha_.update(data);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, data.data(), data.size());
    used_ += data.size();
  }
  Digest finish() {
    flush();
    return sha_.finish();
  }

 private:
  template <class T>
  void integer(T value) {
    std::array<std::uint8_t, sizeof(T)> le;
    // Least significant byte first: e.g. u32 0x0004c000 becomes the bytes 00 c0 04 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    bytes(le);
  }
  void flush() {
    sha_.update(std::span(buffer_.data(), used_));
    used_ = 0;
  }

  ipu::platform::Sha256 sha_;
  std::array<std::uint8_t, 4096> buffer_;
  std::size_t used_ = 0;
};

// Lengths are always hashed as 64-bit, whatever the width of size_t.
void hash_len(DigestWriter& out, std::size_t length) { out.u64(length); }

void hash_string(DigestWriter& out, std::string_view text) {
  hash_len(out, text.size());
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void hash_bindings(DigestWriter& out, const std::vector<Binding>& bindings) {
  hash_len(out, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(out, binding.name);
    hash_string(out, binding.dtype);
    hash_len(out, binding.shape.size());
    for (std::uint32_t dimension : binding.shape) out.u32(dimension);
    hash_len(out, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      out.u32(slice.tile);
      out.u32(slice.tile_address);
      out.u64(slice.file_offset);
      out.u64(slice.size);
    }
  }
}

void hash_host_slices(DigestWriter& out, const std::vector<HostSlice>& slices) {
  hash_len(out, slices.size());
  for (const HostSlice& slice : slices) {
    out.u32(slice.page);
    out.u64(slice.page_offset);
    out.u64(slice.file_offset);
    out.u64(slice.size);
  }
}

// The format constants are hashed along with the compiler version, so packages that differ only in
// schema version, target or tile memory window get different digests.
void hash_header(DigestWriter& out, std::string_view compiler_version) {
  out.u32(kSchemaVersion);
  hash_string(out, kTarget);
  out.u32(kTileMemoryBase);
  out.u32(kTileMemorySize);
  hash_string(out, compiler_version);
}

// Only the blob count and each 32-byte digest: two applications with equal blob digests hash the
// same even when one holds no blob bytes.
void hash_blobs(DigestWriter& out, const std::vector<Blob>& blobs) {
  hash_len(out, blobs.size());
  for (const Blob& blob : blobs) out.bytes(blob.digest);
}

void hash_tiles(DigestWriter& out, const std::vector<TileImage>& tiles) {
  hash_len(out, tiles.size());
  for (const TileImage& tile : tiles) {
    out.u32(tile.physical_tile);
    out.u32(tile.entry_point);
    out.u32(tile.command_address);
    out.u32(tile.diagnostic_address);
    hash_len(out, tile.segments.size());
    for (const Segment& segment : tile.segments) {
      out.u32(segment.address);
      out.u32(segment.memory_size);
      out.u64(segment.blob);
      out.u64(segment.blob_offset);
      out.u32(segment.file_size);
      out.u32(segment.flags);
    }
  }
}

void hash_host_exchange(DigestWriter& out, const HostExchange& host_exchange) {
  out.u32(host_exchange.startup_mark);
  out.u32(host_exchange.command_page);
  out.u64(host_exchange.command_offset);
  hash_len(out, host_exchange.pages.size());
  for (const HostPage& page : host_exchange.pages) {
    out.u32(page.index);
    out.u64(page.size);
  }
  hash_len(out, host_exchange.attach_order.size());
  for (std::uint32_t index : host_exchange.attach_order) out.u32(index);
  hash_len(out, host_exchange.calls.size());
  for (const HostCall& call : host_exchange.calls) {
    hash_string(out, call.name);
    out.u32(call.command);
    out.u32(call.phases);
    hash_host_slices(out, call.inputs);
    hash_host_slices(out, call.outputs);
  }
}

void hash_entry_points(DigestWriter& out, const std::vector<EntryPoint>& entry_points) {
  hash_len(out, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(out, entry.name);
    out.u32(entry.command);
    // Entry points without external syncs keep the digest they had before the field existed.
    if (entry.external_syncs != 0) {
      // The marker goes in as raw bytes with no length prefix, followed by the count.
      static constexpr std::string_view kMarker = "external-syncs";
      out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(kMarker.data()), kMarker.size()));
      out.u32(entry.external_syncs);
    }
  }
}

void hash_device_config_writes(DigestWriter& out, const std::vector<DeviceConfigWrite>& writes) {
  hash_len(out, writes.size());
  for (const DeviceConfigWrite& write : writes) {
    out.u32(write.offset);
    out.u32(write.value);
  }
}

}  // namespace

// The order of these calls is part of the digest: reordering them changes every build digest.
Digest Application::build_digest() const {
  DigestWriter out;
  hash_header(out, compiler_version);
  hash_blobs(out, blobs);
  hash_tiles(out, tiles);
  hash_bindings(out, inputs);
  hash_bindings(out, outputs);
  hash_bindings(out, weights);
  hash_host_exchange(out, host_exchange);
  hash_entry_points(out, entry_points);
  hash_device_config_writes(out, device_config_writes);
  return out.finish();
}

}  // namespace ipu::package
