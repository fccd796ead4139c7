/*
 * Models the device side of loading tiles through host buffer 0, the transport. mark() steps
 * through the loading, sentinel, final and release marks, and fence() snapshots the transport
 * whenever the host fences. acknowledge() checks the batch or sentinel that a mark announced, once
 * that mark is answered. Each full-sized loading mark takes the latest snapshot into pending_, and
 * the check compares the transport at answer time against it, catching a host that changed the
 * transport after fencing. Batches copy each tile's frame payloads into tile memory and record
 * their SHA-256 in loaded_; each broken rule goes to violation_ and checking continues.
 */
#include "ipu-sim/boot_model.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "ipu-platform/sha256.hpp"

namespace testing_support::sim {

namespace {

constexpr std::size_t kUsedDescriptorBytes = 8 * kBatchTiles;
constexpr std::size_t kFrameHeader = 16;
constexpr std::size_t kFrameTrailer = 16;
constexpr std::uint32_t kCcsrLoadBits = 0x402;

// memcpy reads a possibly unaligned word in host byte order.
std::uint32_t u32_at(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Whole words at a time, in the widest vectors the processor has: the execute sentinel is the
// whole transport, read twice.
[[gnu::target_clones("avx2", "default")]] bool all_are(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  constexpr std::size_t kBlock = 256;
  // Multiplying by 0x0101010101010101 repeats the byte in all eight bytes of the word, so 0xff
  // gives all ones. For 1000 bytes, three 256-byte blocks are compared a word at a time and the
  // last 232 bytes one by one.
  const std::uint64_t pattern = 0x0101010101010101ULL * value;
  std::size_t at = 0;
  for (; at + kBlock <= bytes.size(); at += kBlock) {
    std::uint64_t differs = 0;
    for (std::size_t word = 0; word < kBlock; word += 8) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, bytes.data() + at + word, sizeof bits);
      differs |= bits ^ pattern;
    }
    if (differs != 0) return false;
  }
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                     [value](std::uint8_t byte) { return byte == value; });
}

}  // namespace

// Payload bytes are computed in size_t so that frames times kFramePayload cannot wrap in 32 bits.
void PrintTo(const LoadedTile& tile, std::ostream* out) {
  *out << fmt::format("tile {}: {} frames ({} payload bytes), sha256 {}", tile.tile, tile.frames,
                      std::size_t{tile.frames} * kFramePayload, tile.sha256);
}

// The device model reads every batch twice through this; wide vectors keep it at memory speed.
[[gnu::target_clones("avx2", "default")]] void Checksum::update(std::span<const std::uint8_t> bytes) {
  // Kept in locals so that the four lanes stay in registers.
  std::uint64_t sums[4];
  std::uint64_t sums_of_sums[4];
  std::memcpy(sums, sums_, sizeof sums);
  std::memcpy(sums_of_sums, sums_of_sums_, sizeof sums_of_sums);
  // Each 32-byte step feeds four 64-bit lanes, and each lane adds its word and then its running
  // sum. A tail shorter than 32 bytes adds nothing.
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + at + 8 * lane, sizeof word);
      sums[lane] += word;
      sums_of_sums[lane] += sums[lane];
    }
  }
  std::memcpy(sums_, sums, sizeof sums);
  std::memcpy(sums_of_sums_, sums_of_sums, sizeof sums_of_sums);
}

std::uint64_t Checksum::value() const {
  constexpr std::uint64_t kPrime = 0x9e3779b185ebca87ULL;
  std::uint64_t hash = 0;
  // Folds the lanes in order, so the same bytes passed in the same pieces always give the same
  // value.
  for (std::size_t lane = 0; lane < 4; ++lane) hash = ((hash * kPrime + sums_[lane]) * kPrime) + sums_of_sums_[lane];
  return hash;
}

namespace {

// Asks for the pages a tile's frames will fill in one request instead of a fault each; where the
// system cannot, they fault in as they are written.
void make_resident(std::span<std::uint8_t> memory, std::size_t offset, std::size_t length) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Starts on the page that holds offset and stops at the end of memory at most: with 4 KiB pages,
  // offset 0x1234 starts at 0x1000. The result of madvise is ignored.
  const std::size_t first = offset / page * page;
  const std::size_t end = std::min(memory.size(), offset + length);
  if (first < end) (void)::madvise(memory.data() + first, end - first, MADV_POPULATE_WRITE);
}

std::uint64_t checksum(std::span<const std::uint8_t> bytes) {
  Checksum sum;
  sum.update(bytes);
  return sum.value();
}

// What is wrong with frame `index` of a tile's `frames`, or nothing.
std::string frame_fault(const std::uint8_t* frame, std::uint32_t index, std::uint32_t frames, std::uint32_t tile) {
  // Word 0 must be the frame's index, word 1 the tile, word 2 kLastFrameFlag on the last frame
  // only and word 3 zero, with sixteen 0xff bytes at the end. With three frames, only frame 2
  // expects the flag.
  const std::uint32_t flags = index + 1 == frames ? kLastFrameFlag : 0;
  if (u32_at(frame) != index) return fmt::format("index {}", u32_at(frame));
  if (u32_at(frame + 4) != tile) return fmt::format("tile {}", u32_at(frame + 4));
  if (u32_at(frame + 8) != flags) return fmt::format("flags 0x{:x}, expected 0x{:x}", u32_at(frame + 8), flags);
  if (u32_at(frame + 12) != 0) return fmt::format("word 3 is 0x{:x}, not 0", u32_at(frame + 12));
  if (!all_are({frame + kFrameSize - kFrameTrailer, kFrameTrailer}, 0xff)) return "trailer is not sixteen 0xff bytes";
  return {};
}

}  // namespace

BootModel::MarkKind BootModel::mark(std::uint32_t value, const MarkContext& context) {
  switch (phase_) {
    case Phase::Idle:
      // A mark with neither a bootloader nor a transport is an ordinary mark and leaves boot
      // untouched.
      if (!context.bootloader_installed && context.transport.empty()) return MarkKind::Plain;
      phase_ = Phase::Loading;
      // Holds one flag per 16-bit tile number, to catch a tile loaded twice; the fallthrough
      // checks this first mark as a loading mark.
      tile_seen_.assign(std::size_t{1} << 16, false);
      [[fallthrough]];
    case Phase::Loading: {
      if (value != 1) {
        violation_(fmt::format("mark {} while tiles are loading, expected 1", value));
        return MarkKind::Plain;
      }
      const auto transport = context.transport;
      if (transport.size() >= 4 && u32_at(transport.data()) == 0xffffffffu) {
        check_transport("execute sentinel", context);
        // Only a full-sized transport gets a deferred check. std::exchange hands that check the
        // latest fence and clears fenced_, so the next mark needs a fence of its own.
        if (transport.size() == kTransportSize) pending_ = Pending{true, 0, std::exchange(fenced_, std::nullopt)};
        phase_ = Phase::Executing;
        return MarkKind::Sentinel;
      }
      check_transport("tile batch", context);
      if (!context.bootloader_installed) violation_("tile batch before the bootloader was installed");
      if (!context.exchange_parked) violation_("tile batch while exchange buffers 8 to 15 are not parked");
      if (!context.primary_operational)
        violation_("tile batch while exchange buffers 0 to 7 do not hold their operational value");
      if ((context.ccsr & kCcsrLoadBits) != 0)
        violation_(fmt::format("tile batch while ccsr bits 0x402 are set (ccsr 0x{:x})", context.ccsr));
      if (transport.size() == kTransportSize) pending_ = Pending{false, batches_, std::exchange(fenced_, std::nullopt)};
      ++batches_;
      return MarkKind::Batch;
    }
    // Any value is accepted as the final mark.
    case Phase::Executing:
      final_mark_ = value;
      phase_ = Phase::Synchronised;
      return MarkKind::Final;
    case Phase::Synchronised:
      if (value != 1) {
        violation_(fmt::format("mark {} after the final mark, expected the release mark 1", value));
        return MarkKind::Plain;
      }
      phase_ = Phase::Released;
      return MarkKind::Release;
    case Phase::Released:
      break;
  }
  return MarkKind::Plain;
}

void BootModel::check_transport(std::string_view what, const MarkContext& context) {
  if (context.transport.size() != kTransportSize)
    violation_(fmt::format("{} without host buffer 0 of 0x{:x} bytes attached", what, kTransportSize));
  if (!context.fenced)
    violation_(fmt::format("{} mark without a memory fence since the previous mark was answered", what));
}

void BootModel::fence(std::span<const std::uint8_t> transport) {
  // Cleared first, so a fence made with the transport missing or the wrong size leaves no
  // snapshot.
  fenced_.reset();
  if (transport.size() != kTransportSize) return;
  Watch watch;
  // A sentinel snapshot notes whether every byte is 0xff and, when not, sums the whole transport;
  // a batch snapshot sums only what the host rewrote.
  if (u32_at(transport.data()) == 0xffffffffu) {
    watch.sentinel = true;
    watch.all_ones = all_are(transport, 0xff);
    if (!watch.all_ones) watch.end = transport.size();
  } else {
    watch.end = rewritten_end(transport);
  }
  watch.checksum = checksum(transport.first(watch.end));
  fenced_ = watch;
}

std::size_t BootModel::rewritten_end(std::span<const std::uint8_t> transport) const {
  std::size_t end = kDescriptorArea;
  for (std::size_t s = 0; s < kBatchTiles; ++s) {
    const std::uint32_t offset = u32_at(transport.data() + 8 * s);
    const std::uint32_t frames = u32_at(transport.data() + 8 * s + 4);
    // Slots count while they lie end to end from kDescriptorArea, each with a nonzero frame count
    // that fits. For example, slot 0 at kDescriptorArea with 2 frames puts slot 1 at
    // kDescriptorArea + 2 * kFrameSize. The first slot that breaks this ends the walk.
    if (offset != end || frames == 0 || frames > (transport.size() - end) / kFrameSize) break;
    end += std::size_t{frames} * kFrameSize;
  }
  // previous_end_ keeps the previous batch's frames in range, since the host had to clear them.
  return std::max(end, previous_end_);
}

void BootModel::compare_with_fence(std::string_view what, const std::optional<Watch>& then, const Watch& now) {
  // Without a fence there is nothing to compare with; the mark's own check says so.
  if (!then) return;
  // The checksums cover the same bytes only when end agrees, so all four fields must match.
  if (then->sentinel != now.sentinel || then->all_ones != now.all_ones || then->end != now.end ||
      then->checksum != now.checksum)
    violation_(fmt::format("{}: transport changed after the host's last fence", what));
}

void BootModel::batch(std::span<const std::uint8_t> transport, const std::optional<Watch>& fenced) {
  std::size_t end = kDescriptorArea;
  bool clean = true;
  // Taken while the frames are decoded, so the comparisons need no pass of their own.
  Checksum sum;
  // The sum runs over the descriptors, then each slot's frames inside slot(), then the cleared
  // tail: the same bytes in the same order as fence's checksum of the first watch.end bytes.
  sum.update(transport.first(kDescriptorArea));
  for (std::size_t s = 0; s < kBatchTiles; ++s) {
    const std::uint32_t offset = u32_at(transport.data() + 8 * s);
    const std::uint32_t frames = u32_at(transport.data() + 8 * s + 4);
    // Unlike in rewritten_end, a slot that breaks the layout here is a violation, and the slots
    // after it are left unread.
    if (offset != end) {
      violation_(fmt::format("tile batch {}: slot {} frames at 0x{:x}, expected 0x{:x}", reading_, s, offset, end));
      clean = false;
      break;
    }
    if (frames == 0 || frames > (transport.size() - end) / kFrameSize) {
      violation_(fmt::format("tile batch {}: slot {} holds {} frames", reading_, s, frames));
      clean = false;
      break;
    }
    // slot() still runs after an earlier slot failed, and clean stays false.
    clean = slot(transport, s, offset, frames, sum) && clean;
    end += std::size_t{frames} * kFrameSize;
  }
  // Descriptor bytes past the used slots must be zero whatever the slots held.
  if (!all_are(transport.subspan(kUsedDescriptorBytes, kDescriptorArea - kUsedDescriptorBytes), 0))
    violation_(fmt::format("tile batch {}: descriptor area is not zero after slot 63", reading_));
  Watch watch;
  if (clean) {
    // What the host rewrote for this batch: its frames, and the previous batch's beyond them.
    watch.end = std::max(end, previous_end_);
    sum.update(transport.subspan(end, watch.end - end));
    watch.checksum = sum.value();
    // Beyond what was checked zero before, the host has nothing to write; so only the part it
    // had to clear is looked at.
    if (zero_from_ > end && !all_are(transport.subspan(end, zero_from_ - end), 0))
      violation_(fmt::format("tile batch {}: transport is not zero after the last frame", reading_));
    previous_end_ = end;
    zero_from_ = end;
  } else {
    // An unclean batch is measured the same way fence measures it, so the comparison still means
    // something.
    watch.end = rewritten_end(transport);
    watch.checksum = checksum(transport.first(watch.end));
    previous_end_ = transport.size();  // nothing beyond the frames is known to be zero
    zero_from_ = transport.size();
  }
  compare_with_fence(fmt::format("tile batch {}", reading_), fenced, watch);
}

bool BootModel::slot(std::span<const std::uint8_t> transport, std::size_t slot, std::size_t offset,
                     std::uint32_t frames, Checksum& sum) {
  const std::uint8_t* first = transport.data() + offset;
  const std::uint32_t tile = u32_at(first + 4);
  // Numbers above 16 bits are turned away before tile_bytes_, which gives an empty span for a tile
  // the device lacks.
  const std::span<std::uint8_t> memory =
      tile <= 0xffff ? tile_bytes_(static_cast<std::uint16_t>(tile)) : std::span<std::uint8_t>{};
  if (memory.empty()) {
    violation_(fmt::format("tile batch {}: slot {} names tile {} beyond the device", reading_, slot, tile));
    return false;
  }
  // The tile is marked as seen before its frames are checked, so a batch that fails partway still
  // counts it.
  if (tile_seen_[tile]) violation_(fmt::format("tile batch {}: tile {} loaded a second time", reading_, tile));
  tile_seen_[tile] = true;
  const std::size_t start = kTileLoadAddress - kTileMemoryBase;
  make_resident(memory, start, std::size_t{frames} * kFramePayload);
  std::size_t copied = 0;              // payload bytes that landed in tile memory, from `start`
  std::uint32_t first_cut = frames;    // the first frame whose payload runs past tile memory
  for (std::uint32_t index = 0; index < frames; ++index) {
    const std::uint8_t* frame = first + std::size_t{index} * kFrameSize;
    if (const std::string fault = frame_fault(frame, index, frames, tile); !fault.empty()) {
      violation_(fmt::format("tile batch {}: tile {} frame {}: {}", reading_, tile, index, fault));
      // Frames before the bad one are already in tile memory when this returns false.
      return false;
    }
    const std::span<const std::uint8_t> payload{frame + kFrameHeader, kFramePayload};
    const std::size_t at = start + std::size_t{index} * kFramePayload;
    // kept clips each payload at the end of tile memory. With room for 2.5 payloads past start and
    // 4 frames, frames 0 and 1 land whole, frame 2 keeps half, frame 3 keeps nothing, and
    // first_cut is 2.
    const std::size_t kept = at < memory.size() ? std::min(kFramePayload, memory.size() - at) : 0;
    std::memcpy(memory.data() + at, payload.data(), kept);
    copied += kept;
    if (kept < kFramePayload) {
      first_cut = std::min(first_cut, index);
      if (!all_are(payload.subspan(kept), 0))
        violation_(fmt::format("tile batch {}: tile {} frame {}: payload past the end of tile memory is not zero",
                               reading_, tile, index));
    }
  }
  sum.update({first, std::size_t{frames} * kFrameSize});
  // The payloads in frame order: what landed in tile memory, then what ran past its end.
  ipu::platform::Sha256 hash;
  hash.update(memory.subspan(start, copied));
  // In that example the hash takes the 2.5 payloads back from memory, then the second half of
  // frame 2's payload and all of frame 3's.
  for (std::uint32_t index = first_cut; index < frames; ++index) {
    const std::size_t at = start + std::size_t{index} * kFramePayload;
    const std::size_t kept = at < memory.size() ? std::min(kFramePayload, memory.size() - at) : 0;
    hash.update({first + std::size_t{index} * kFrameSize + kFrameHeader + kept, kFramePayload - kept});
  }
  const ipu::platform::Digest digest = hash.finish();
  // Only a tile whose frames all passed is recorded.
  loaded_.push_back({static_cast<std::uint16_t>(tile), frames, ipu::platform::to_hex(digest)});
  return true;
}

void BootModel::sentinel(std::span<const std::uint8_t> transport, const std::optional<Watch>& fenced) {
  Watch watch;
  watch.sentinel = true;
  watch.all_ones = all_are(transport, 0xff);
  if (!watch.all_ones) {
    // The message gives the offset of the first byte that is not 0xff.
    const auto bad = std::find_if(transport.begin(), transport.end(), [](std::uint8_t byte) { return byte != 0xff; });
    violation_(fmt::format("execute sentinel transport is not all 0xff at 0x{:x}", bad - transport.begin()));
    watch.end = transport.size();
  }
  watch.checksum = checksum(transport.first(watch.end));
  compare_with_fence("execute sentinel", fenced, watch);
}

void BootModel::acknowledge(std::span<const std::uint8_t> transport) {
  if (!pending_) return;
  // Taken out and cleared before checking, so a second acknowledge without a new mark does
  // nothing.
  const Pending pending = std::move(*pending_);
  pending_.reset();
  const std::string what =
      pending.sentinel ? std::string("execute sentinel") : fmt::format("tile batch {}", pending.batch);
  if (transport.size() != kTransportSize) {
    violation_(fmt::format("{}: transport detached before the mark was answered", what));
    return;
  }
  // reading_ supplies the batch number for every violation that batch() and slot() report.
  reading_ = pending.batch;
  if (pending.sentinel) {
    sentinel(transport, pending.fenced);
  } else {
    batch(transport, pending.fenced);
  }
}

}  // namespace testing_support::sim
