#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/sha256.hpp"

namespace ipu::package {

using Digest = ipu::platform::Digest;

// Constants of the package format: every package carries them and the reader refuses others.
inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr std::string_view kTarget = "ipu21";
inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemorySize = 0x9c000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;  // 0xe8000

// The reader's message limits; the writer refuses a message that would not fit them.
inline constexpr std::uint64_t kTraversalLimitWords = 8 * 1024 * 1024;  // 64 MiB
inline constexpr int kNestingLimit = 64;

inline constexpr std::string_view kDefaultCompilerVersion = "0.1.0";

// The package layer's error. Every kind but Invalid keeps the carried error as its cause.
class PackageError : public ipu::platform::Error {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // "Cap'n Proto error: {detail}"; detail is the message library's description.
  static PackageError capnp(std::string detail);
  // "I/O error: {detail}"; detail is the OS text or zstd's description.
  static PackageError io(std::string detail);
  // "I/O error: No such file or directory (os error 2)".
  static PackageError io_errno(int error_number);
  // "invalid UTF-8 text: {detail}".
  static PackageError utf8(std::string detail);
  // "unknown schema enum value: Enum value or union discriminant {value} was not present in
  // the schema."
  static PackageError schema_enum(std::uint16_t value);
  // "invalid package: {rule}"; no cause.
  static PackageError invalid(std::string rule);

  Kind kind() const noexcept { return kind_; }
  // The carried text: the rule for Invalid, the wrapped error's text otherwise.
  const std::string& detail() const noexcept { return detail_; }
  // The kind and its value in parentheses, e.g. Invalid("application has no tiles") or
  // SchemaEnum(2).
  std::string debug() const;

 private:
  PackageError(Kind kind, std::string message, std::string detail);
  PackageError(Kind kind, std::string message, std::string detail, ipu::platform::Error cause);

  Kind kind_;
  std::string detail_;
  std::uint16_t enum_value_ = 0;  // SchemaEnum only: the raw stored value
};

// One piece of tile content, stored once however many segments use it.
// Invariant: digest == sha256(bytes) (add_blob and read establish it; write trusts it).
struct Blob {
  Digest digest{};
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One loadable piece of a tile: `file_size` bytes of blob `blob` from `blob_offset`, then zeros
// up to `memory_size`.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::size_t blob = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  bool operator==(const Segment&) const = default;
};

// The content of one physical tile.
struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;     // 0: the tile has none
  std::uint32_t diagnostic_address = 0;  // 0: the tile has none
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

// `size` bytes at `file_offset` of a binding's data, placed on `tile` at `tile_address`.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

// A named input, output or weight tensor and where its bytes lie in tile memory.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t index = 0;  // buffer index under which the page is attached
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint32_t page = 0;  // the `index` of a HostPage
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;  // offset within the call's input or output bytes
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  bool operator==(const HostCall&) const = default;
};

// The host exchange protocol; the default value is "no host exchange".
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // configuration register byte offset, a multiple of 4
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

// Bytes of a tile image at `offset` from its start.
struct ImagePiece {
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

struct PackageRead;

// Which blobs Application::read keeps the bytes of. Whatever it keeps, it decodes every blob and
// checks its size and digest as it comes, and the package rules and the build digest see every
// blob, so that the read fails as a full read does.
struct ReadOptions {
  enum class Blobs : std::uint8_t {
    All,
    None,
    OfTile,  // those that the segments of the first tile numbered `tile` name
  };
  Blobs kept = Blobs::All;
  std::uint32_t tile = 0;
};

// The package rules' checks of one tile's segments, in their order: each segment's place and blob
// range, then overlaps. Holds its scratch from one tile to the next.
class SegmentRules {
 public:
  // Throws the first rule that a segment of `tile` breaks as PackageError (Invalid). A segment's
  // blob is valid when it indexes `blob_sizes`, which holds each blob's length.
  void check(const TileImage& tile, std::span<const std::uint64_t> blob_sizes);

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// One complete application package in memory. A default-constructed Application is the
// empty application of compiler version "0.1.0".
struct Application {
  std::string compiler_version{kDefaultCompilerVersion};
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  bool operator==(const Application&) const = default;

  // Checks the package rules; throws the first violation as PackageError (Invalid).
  void validate() const;
  // The same with each blob's length taken from `blob_sizes`, not from its bytes: for an
  // application read without the bytes of some blobs.
  void validate(std::span<const std::uint64_t> blob_sizes) const;

  // Stores `bytes` as a blob unless a blob with the same digest exists; returns the index of the
  // first such blob. It looks at `blobs` as they stand, however the caller changed them; a
  // builder that adds many blobs keeps a BlobIndex of its own.
  std::size_t add_blob(std::vector<std::uint8_t> bytes);
  // The same for bytes whose digest the caller has computed. Precondition: digest ==
  // sha256(bytes).
  std::size_t add_blob(const Digest& digest, std::vector<std::uint8_t> bytes);

  // The memory image of one tile from the lowest address of its segments. Throws
  // PackageError (Invalid) for an unknown tile or a tile without segments. Expects a
  // validated application; on one that is not, it never reads outside a blob.
  std::vector<std::uint8_t> tile_image(std::uint32_t physical_tile) const;
  // The same image without copying it: the segment bytes it holds, as pieces in segment order
  // (reusing the vector), and its length; every byte outside the pieces is zero.
  std::size_t tile_image_pieces(std::uint32_t physical_tile, std::vector<ImagePiece>& pieces) const;

  // SHA-256 over the canonical serialisation of the decoded application; independent of how
  // blobs are stored.
  Digest build_digest() const;

  // Reads and fully verifies a package (header, blobs, rules, build digest). The file is
  // owned by the call and closed before it returns. Throws PackageError.
  static Application read(File file);
  // The same, keeping the bytes of only the blobs that `options` names.
  static PackageRead read(File file, const ReadOptions& options);

  // Converts a legacy IPUIMG image (version 1) into a validated application: one tile per
  // record, each with one segment holding its patched image; equal images share a blob. Throws
  // PackageError (Invalid) for a malformed image or one the package rules refuse.
  static Application import_ipuimg(std::span<const std::uint8_t> image);

  // Validates, then writes the package. The file is owned by the call and closed before it
  // returns; on a rule violation or an oversized message nothing is written. Throws
  // PackageError.
  void write(File file) const;
};

// A package read with ReadOptions.
struct PackageRead {
  Application app;  // a blob whose bytes were not kept holds its digest and no bytes
  std::vector<std::uint64_t> blob_sizes;  // the decoded length of every blob, kept or not
};

// Blob indices by digest for a builder that makes an application's blobs itself, so that adding
// each costs constant time: it answers as Application::add_blob does while every blob of the
// application comes through it.
class BlobIndex {
 public:
  // The index of the first blob added through this index with `digest`.
  std::optional<std::size_t> find(const Digest& digest) const;
  // Application::add_blob for an application whose blobs all came through this index.
  // Precondition: digest == sha256(bytes).
  std::size_t add(Application& app, const Digest& digest, std::vector<std::uint8_t> bytes);
  std::size_t add(Application& app, std::vector<std::uint8_t> bytes);

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };

  std::unordered_map<Digest, std::size_t, DigestHash> first_;
};

// The digest as 64 lower-case hexadecimal characters.
std::string hex_digest(const Digest& digest);

}  // namespace ipu::package
