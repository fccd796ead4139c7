#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-sim/tile_memory.hpp"

namespace testing_support::sim {

inline constexpr std::uint32_t kTransportIndex = 0;  // the host buffer index of the transport
inline constexpr std::size_t kTransportSize = 0x2842000;
inline constexpr std::size_t kDescriptorArea = 0x1000;
inline constexpr std::size_t kBatchTiles = 64;
inline constexpr std::size_t kFrameSize = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::uint32_t kTileLoadAddress = 0x4c010;

// One tile as the device received it: its frames and the SHA-256 of their payloads.
struct LoadedTile {
  std::uint16_t tile = 0;
  std::uint32_t frames = 0;
  std::string sha256;  // lower-case hexadecimal over frames × 992 payload bytes
  bool operator==(const LoadedTile&) const = default;
};
// As a failed check shows it: "tile 5: 17 frames (16864 payload bytes), sha256 H".
void PrintTo(const LoadedTile& tile, std::ostream* out);

// Catches a host that rewrites the transport after its fence or before the device has answered:
// per lane of 64-bit words a running sum and a sum of those sums, so changed and moved words both
// show, at memory speed. Fed in multiples of 32 bytes.
class Checksum {
 public:
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t value() const;

 private:
  std::uint64_t sums_[4] = {};
  std::uint64_t sums_of_sums_[4] = {};
};

// What the device sees when a mark arrives; the simulator gathers it.
struct MarkContext {
  std::span<const std::uint8_t> transport;  // host memory attached as buffer 0; empty when none
  bool fenced = false;            // a memory fence since the previous mark was answered
  bool bootloader_installed = false;
  bool exchange_parked = false;   // exchange buffers 8 to 15 hold the parked control value
  bool primary_operational = false;  // exchange buffers 0 to 7 hold their operational value
  std::uint32_t ccsr = 0;
};

// The secondary bootloader's side of the mark register (0x302c). Each mark 1 while loading is a
// tile batch read from the transport (64 descriptors, then 1024-byte frames written into tile
// memory from 0x4c010) or, when the transport is all 0xff, the execute sentinel; the next mark is
// the final mark of the initial synchronisation and the mark 1 after it releases the
// application. Marks before any load (no bootloader, no transport) and after the release are
// plain marks. A broken rule is reported and the mark is still answered.
//
// The transport at each mark must hold what it held at the host's last fence, and nothing may
// change it until the mark is answered: the device reads it as it answers and compares then. A
// batch is compared over the bytes that the host rewrites for it (up to the end of its frames or
// of the previous batch's, whichever is further); beyond them the transport must be zero, and of
// that only the part not already found zero at an earlier batch is read. Each tile is loaded once
// per load.
class BootModel {
 public:
  using Report = std::function<void(std::string)>;
  // The writable memory of a tile (0x4c000 to 0xe8000); an empty span for a tile beyond the device.
  using TileBytes = std::function<std::span<std::uint8_t>(std::uint16_t tile)>;

  enum class MarkKind : std::uint8_t { Plain, Batch, Sentinel, Final, Release };

  BootModel(Report violation, TileBytes tile_bytes)
      : violation_(std::move(violation)), tile_bytes_(std::move(tile_bytes)) {}

  // The host fenced its writes into the transport.
  void fence(std::span<const std::uint8_t> transport);
  // A non-zero mark written to 0x302c.
  MarkKind mark(std::uint32_t value, const MarkContext& context);
  // The device answers the last mark, reading the batch or the sentinel as it does: the
  // transport must hold what it held at the host's last fence before the mark.
  void acknowledge(std::span<const std::uint8_t> transport);

  const std::vector<LoadedTile>& loaded() const { return loaded_; }
  std::optional<std::uint32_t> final_mark() const { return final_mark_; }
  bool released() const { return phase_ == Phase::Released; }
  // Whether a load has begun: a mark came with the bootloader installed or a transport attached.
  bool loading_began() const { return phase_ != Phase::Idle; }

 private:
  enum class Phase : std::uint8_t { Idle, Loading, Executing, Synchronised, Released };
  // What the transport held at a fence, or as the device reads it.
  struct Watch {
    std::size_t end = 0;            // bytes [0, end) are checksummed
    std::uint64_t checksum = 0;
    bool sentinel = false;
    bool all_ones = false;          // every byte was 0xff
  };
  // A mark the device has not answered yet: it reads the transport as it answers.
  struct Pending {
    bool sentinel = false;
    std::uint32_t batch = 0;
    std::optional<Watch> fenced;  // at the host's last fence before the mark
  };

  void check_transport(std::string_view what, const MarkContext& context);
  // The bytes a batch rewrites in the transport as it holds them now: to the end its
  // descriptors give, or the previous batch's end when that is further.
  std::size_t rewritten_end(std::span<const std::uint8_t> transport) const;
  void compare_with_fence(std::string_view what, const std::optional<Watch>& then, const Watch& now);
  void batch(std::span<const std::uint8_t> transport, const std::optional<Watch>& fenced);
  bool slot(std::span<const std::uint8_t> transport, std::size_t slot, std::size_t offset, std::uint32_t frames,
            Checksum& sum);
  void sentinel(std::span<const std::uint8_t> transport, const std::optional<Watch>& fenced);

  Report violation_;
  TileBytes tile_bytes_;
  Phase phase_ = Phase::Idle;
  std::uint32_t batches_ = 0;
  std::vector<LoadedTile> loaded_;
  std::vector<bool> tile_seen_;  // by tile number, over this load
  std::optional<std::uint32_t> final_mark_;
  std::size_t previous_end_ = kDescriptorArea;  // the end of the last batch's frames
  std::size_t zero_from_ = kTransportSize;      // from here on the transport was checked zero
  std::optional<Watch> fenced_;                 // at the host's last fence
  std::optional<Pending> pending_;
  std::uint32_t reading_ = 0;                   // the batch being read
};

}  // namespace testing_support::sim
