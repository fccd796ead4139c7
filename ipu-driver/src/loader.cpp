/*
 * Installs a secondary bootloader through the hardware autoloader, then streams an application's
 * tile images to it in batches over a shared host transport buffer. Loader::load drives the
 * sequence: it validates the package, streams the bootloader words and programs the zone and
 * control registers, attaches the transport, and parks the exchange buffers under an
 * ExchangeBufferGuard. It then alternates between filling the transport with descriptors and
 * frames and handing each batch over with set_mark and wait_mark. An all-sentinel transport and a
 * final mark end the load, after which the guard restores the exchange buffers and CCSR.
 * frame_pieces defines the frame layout that both fill_batch and frame_tile produce.
 */
#include "ipu-driver/loader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ipu-driver/handshake.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/poll.hpp"
#include "ipu-driver/seam.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/bytes.hpp"
#include "ipu-platform/elf.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::driver {

namespace {

constexpr std::string_view kTarget = "ipu_driver";
constexpr std::uint32_t kCcsrLoadingMask = 0xfffffbfd;
constexpr std::size_t kReadBackEvery = 32;
constexpr std::uint8_t kFrameTrailerByte = 0xff;
constexpr std::uint8_t kSentinelByte = 0xff;

using ipu::platform::put_u32le;

// Waits for the bootloader to take a mark; a failure becomes a Timeout under the step's context.
template <class Describe>
void wait_mark_taken(const Device& device, Describe&& describe) {
  wait_in_context(WaitContext::kInTimeoutText, std::forward<Describe>(describe),
                  [&] { device.wait_mark(reg::kGs1, 0, kMarkTimeout); });
}

// Returns the one load segment placed at kBootloaderAddress with a nonzero memory size,
// zero-padded up to a whole number of kBootloaderBlock units; other segments are ignored. A second
// match, no match, an empty image or one above kBootloaderLimit are rejected, and ELF parse errors
// resurface as DriverError::elf. The padding matters because install_bootloader streams the result
// in 4-byte words and programs its length as a count of blocks.
std::vector<std::uint8_t> extract_bootloader(std::span<const std::uint8_t> elf_bytes) {
  namespace elf = ipu::platform::elf;
  try {
    const elf::Object object = elf::Object::parse(elf_bytes);
    std::span<const std::uint8_t> image;
    bool found = false;
    for (const elf::ProgramHeader& header : object.program_headers()) {
      if (header.type != elf::kSegmentLoad || header.virtual_address != kBootloaderAddress || header.memory_size == 0)
        continue;
      if (found) throw DriverError::invalid("multiple bootloader load segments");
      image = object.segment_data(header);
      found = true;
    }
    if (!found) throw DriverError::invalid("missing bootloader segment");
    // An empty image leaves the autoloader nothing to program.
    if (image.empty()) throw DriverError::invalid("empty bootloader segment");
    if (image.size() > kBootloaderLimit) throw DriverError::invalid("bootloader exceeds descriptor area");
    // Rounds up to a multiple of kBootloaderBlock: with a block of 1024, a 1500-byte image becomes
    // (1500 + 1023) / 1024 * 1024 = 2048 bytes, the last 548 of them zero.
    std::vector<std::uint8_t> padded((image.size() + kBootloaderBlock - 1) / kBootloaderBlock * kBootloaderBlock, 0);
    std::copy(image.begin(), image.end(), padded.begin());
    return padded;
  } catch (const elf::ParseError& error) {
    throw DriverError::elf(error);
  }
}

// Writes every byte of the frames of an image of `length` bytes over the start of `out`: the
// image is zero outside `pieces`, which are sorted by offset and do not overlap.
void frame_pieces(std::uint32_t physical_tile, std::size_t length, std::span<const ipu::package::ImagePiece> pieces,
                  std::span<std::uint8_t> out) {
  const std::size_t frames = frame_count(length);
  std::size_t next = 0;  // the first piece not yet written whole
  for (std::size_t i = 0; i < frames; ++i) {
    // Frame i occupies out[i * kFrameSize, (i + 1) * kFrameSize): header words at offsets 0, 4, 8
    // and 12 (frame index, physical tile, last-frame flag, zero), the payload from kFrameHeader,
    // then trailer bytes up to kFrameSize.
    const std::span<std::uint8_t> frame = out.subspan(i * kFrameSize, kFrameSize);
    put_u32le(frame, 0, static_cast<std::uint32_t>(i));
    put_u32le(frame, 4, physical_tile);
    // Only the final frame carries kLastFrameFlag; an image that fits in one frame gets it on
    // frame 0.
    put_u32le(frame, 8, i + 1 == frames ? kLastFrameFlag : 0);
    put_u32le(frame, 12, 0);
    std::uint8_t* payload = frame.data() + kFrameHeader;
    // The payload covers image bytes [start, end); in the last frame that range may run past
    // length, and the excess is zero-filled like any gap.
    const std::size_t start = i * kFramePayload;
    const std::size_t end = start + kFramePayload;
    std::size_t at = start;
    // Each step zero-fills the gap before the current piece and copies the part of it inside this
    // frame. A piece that runs past the frame's end stops the loop without advancing next, so the
    // following frame resumes it, and max(piece.offset, at) then starts the copy where the earlier
    // frame left off.
    while (next < pieces.size() && pieces[next].offset < end) {
      const ipu::package::ImagePiece& piece = pieces[next];
      const std::size_t piece_end = piece.offset + piece.bytes.size();
      const std::size_t from = std::max(piece.offset, at);
      const std::size_t to = std::min(piece_end, end);
      // E.g. with at = start = 0 and a 5-byte piece at offset 10, ten zero bytes are written, the
      // piece is copied to payload[10, 15), and at becomes 15.
      std::memset(payload + (at - start), 0, from - at);
      std::memcpy(payload + (from - start), piece.bytes.data() + (from - piece.offset), to - from);
      at = to;
      if (piece_end > end) break;
      ++next;
    }
    // Zero-fills the payload after the last copied byte; every frame's trailer past the payload is
    // set to kFrameTrailerByte.
    std::memset(payload + (at - start), 0, end - at);
    std::memset(payload + kFramePayload, kFrameTrailerByte, kFrameSize - kFrameHeader - kFramePayload);
  }
}

// Requires the tile's lowest segment to start at kSecondaryLoaderAddress; a tile with no segments
// fails the same way, since min_element then returns end.
void check_tile_start(const ipu::package::TileImage& tile) {
  const auto lowest = std::min_element(tile.segments.begin(), tile.segments.end(),
                                       [](const auto& a, const auto& b) { return a.address < b.address; });
  if (lowest == tile.segments.end() || lowest->address != kSecondaryLoaderAddress)
    throw DriverError::invalid(fmt::format("tile {} does not begin at secondary-loader address 0x{:x}",
                                           tile.physical_tile, kSecondaryLoaderAddress));
}

// Writes the descriptors and frames of the batch from `first_tile` straight into the transport,
// the tile images taken from their segments without a copy of their own, and returns the end
// of what it wrote. Every byte of the descriptors and frames is written; bytes after the end are
// left as they are.
std::size_t fill_batch(const ipu::package::Application& app, std::size_t first_tile, std::span<std::uint8_t> transport,
                       std::vector<ipu::package::ImagePiece>& pieces) {
  // Descriptors occupy the first kDescriptorArea bytes, 8 per slot (offset of the tile's first
  // frame, then its frame count); frames follow from there, one tile after another.
  std::size_t offset = kDescriptorArea;
  for (std::size_t slot = 0; slot < kBatchTiles; ++slot) {
    // Precondition: app.tiles holds at least first_tile + kBatchTiles entries, which load ensures
    // by accepting only whole batches.
    const ipu::package::TileImage& tile = app.tiles[first_tile + slot];
    check_tile_start(tile);
    std::size_t image_bytes = 0;
    try {
      // The pieces vector belongs to the caller and is kept across tiles and batches;
      // tile_image_pieces fills it and returns the image length.
      image_bytes = app.tile_image_pieces(tile.physical_tile, pieces);
    } catch (const ipu::package::PackageError& error) {
      throw DriverError::package(error);
    }
    // The package rules keep segments apart, so sorted pieces do not overlap.
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // Short images are raised to kMinimumTileImage; frame_pieces zero-fills the added length.
    image_bytes = std::max(image_bytes, kMinimumTileImage);
    const std::size_t frames = frame_count(image_bytes);
    const std::size_t length = frames * kFrameSize;
    // Compared as a subtraction so that offset + length cannot overflow; offset stays within the
    // transport because each earlier length passed the same test.
    if (length > transport.size() - offset) throw DriverError::invalid("tile batch exceeds transport");
    put_u32le(transport, 8 * slot, static_cast<std::uint32_t>(offset));
    put_u32le(transport, 8 * slot + 4, static_cast<std::uint32_t>(frames));
    frame_pieces(tile.physical_tile, image_bytes, pieces, transport.subspan(offset, length));
    offset += length;
  }
  return offset;
}

void send_batches(const Device& device, const ipu::package::Application& app, std::span<std::uint8_t> transport) {
  std::vector<ipu::package::ImagePiece> pieces;
  // The transport starts zeroed; each batch rewrites everything up to its end, so only the
  // part of a longer previous batch beyond that end needs clearing.
  std::size_t previous_end = 0;
  // load rejects tile counts that are not whole batches, so this division drops no tiles.
  const std::size_t batches = app.tiles.size() / kBatchTiles;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    // A pending termination signal raises DriverError::stopped between batches, before the next
    // batch is written.
    stop_if_signalled();
    const std::size_t first_tile = batch * kBatchTiles;
    const std::size_t end = fill_batch(app, first_tile, transport, pieces);
    // E.g. if the previous batch ended at 9000 and this one ends at 7000, bytes 7000 to 9000 still
    // hold old frames and are zeroed; in the opposite case nothing is cleared, since fill_batch
    // rewrote everything up to its end.
    if (previous_end > end) std::memset(transport.data() + end, 0, previous_end - end);
    previous_end = end;
    // The fence orders the transport writes before the mark that hands the batch to the
    // bootloader.
    seam::memory_fence();
    IPU_DEBUG(kTarget, "submitting application tile batch", {"batch", batch}, {"first_tile", first_tile},
              {"transport_bytes", end});
    // Mark 1 hands the batch over, and the next batch is written only after wait_mark_taken sees
    // the bootloader take it.
    device.set_mark(1);
    wait_mark_taken(device, [&] { return fmt::format("bootloader batch {}", batch); });
  }
}

void send_execute_sentinel(const Device& device, std::span<std::uint8_t> transport) {
  // The whole transport, descriptors included, becomes kSentinelByte; the mark is set only after
  // the previous mark is seen taken and the fence has ordered the fill.
  std::memset(transport.data(), kSentinelByte, transport.size());
  seam::memory_fence();
  wait_mark_taken(device, [] { return std::string("before execute sentinel"); });
  device.set_mark(1);
  wait_mark_taken(device, [] { return std::string("execute sentinel"); });
}

void initial_sync(const Device& device, std::size_t tile_count, std::uint32_t final_mark) {
  // A final_mark of 0 selects the batch count instead, e.g. 3 batches give mark 3.
  const auto mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kBatchTiles);
  device.set_mark(mark);
  wait_mark_taken(device, [] { return std::string("application initial sync"); });
}

}  // namespace

// Polls the autoloader control register every kPollInterval until kAutoloaderBusy clears, throwing
// DriverError::timeout once the timeout passes.
void Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  if (!poll_until({.timeout = timeout, .interval = kPollInterval},
                  [&] { return (read_config(reg::kAutoloader) & kAutoloaderBusy) == 0; }))
    throw DriverError::timeout("hardware autoloader");
}

// Frames a whole image as one piece at offset 0 into a new buffer of frame_count(size) whole
// frames; empty images are refused.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  std::vector<std::uint8_t> frames(frame_count(image.size()) * kFrameSize);
  const ipu::package::ImagePiece whole{0, image};
  frame_pieces(physical_tile, image.size(), {&whole, 1}, frames);
  return frames;
}

// Saves CCSR and records each instance's operational control value, computed from xb::control by
// instance group rather than read from the device. It then parks every instance and writes CCSR
// with kCcsrLoadingMask applied, reading CCSR back once as restore_all does.
ExchangeBufferGuard::ExchangeBufferGuard(const Device& device) : device_(device) {
  saved_ccsr_ = device_.read_config(reg::kCcsr);
  for (std::size_t i = 0; i < xb::kInstances; ++i) {
    // With i / kPrimaryInstances, instances 0 to kPrimaryInstances - 1 get control(0), the next
    // kPrimaryInstances get control(1), and so on.
    operational_[i] = xb::control(static_cast<std::uint32_t>(i / xb::kPrimaryInstances));
    device_.write_config(xb::address(i), xb::kParked);
  }
  device_.write_config(reg::kCcsr, saved_ccsr_ & kCcsrLoadingMask);
  (void)device_.read_config(reg::kCcsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  try {
    restore_all();
  } catch (...) {
    // Releasing must not fail: what could not be written back stays as the device has it.
  }
}

// Restores only the primary instances, leaving the rest parked and CCSR masked; load calls it
// before sending any batch.
void ExchangeBufferGuard::restore_primary() const {
  for (std::size_t i = 0; i < xb::kPrimaryInstances; ++i) device_.write_config(xb::address(i), operational_[i]);
}

// On a successful load this runs twice, once from load and once from the destructor, writing the
// same values both times.
void ExchangeBufferGuard::restore_all() const {
  for (std::size_t i = 0; i < xb::kInstances; ++i) device_.write_config(xb::address(i), operational_[i]);
  device_.write_config(reg::kCcsr, saved_ccsr_);
  (void)device_.read_config(reg::kCcsr);
}

// The bootloader is extracted and checked at construction, so a bad ELF fails before any device
// access.
Loader::Loader(const Device& device, std::span<const std::uint8_t> bootloader_elf)
    : device_(device), bootloader_(extract_bootloader(bootloader_elf)) {}

// Streams the padded bootloader word by word into the autoloader, then runs two waited-for
// autoloader steps: a copy programmed with the block count and last_word, and a tile step that
// also carries tile_count - 1 from bit 9. Worked example: a 0x400-byte bootloader has 256 words
// and last_word = (256 - 1) & 0x3f = 0x3f, so the copy control is 0x10013f; with 64 tiles the tile
// control is 63 << 9 | 0x100 | 0x3f = 0x7f3f.
void Loader::install_bootloader(std::size_t tile_count) const {
  const std::size_t length = bootloader_.size();
  const auto blocks = static_cast<std::uint32_t>(length / kBootloaderBlock);
  const auto last_word = static_cast<std::uint32_t>(length / 4 - 1) & 0x3f;
  IPU_DEBUG(kTarget, "installing secondary bootloader", {"tile_count", tile_count}, {"bootloader_bytes", length});
  // Writing 0 to the control register starts a fresh capture before the data words.
  device_.write_config(reg::kAutoloader, 0);
  for (std::size_t word = 0; word < length / 4; ++word) {
    device_.write_config(reg::kAutoloaderData, read_u32(bootloader_, 4 * word));
    // Every 32nd word (indices 31, 63, ...) is followed by a read of the control register whose
    // value is discarded.
    if (word % kReadBackEvery == kReadBackEvery - 1) (void)device_.read_config(reg::kAutoloader);
  }
  // The block count goes in from bit 10 here and in the low bits of the tile zone below; one block
  // gives 0x2000400 and 0x209c001.
  device_.write_config(reg::kAutoloaderZone, 0x2000000u | blocks << 10);
  device_.write_config(reg::kAutoloader, 0x100100u | last_word);
  device_.wait_autoloader(kAutoloaderTimeout);
  device_.write_config(reg::kAutoloaderZone, 0x209c000u | blocks);
  device_.write_config(reg::kAutoloader, (static_cast<std::uint32_t>(tile_count) - 1) << 9 | 0x100u | last_word);
  device_.wait_autoloader(kAutoloaderTimeout);
}

// Fails before touching the device if the package is invalid, or if the tile count is not whole
// batches or exceeds kMaxTiles. After the guard is built, any exception leaves restoring to the
// destructors.
void Loader::load(const ipu::package::Application& app, std::uint32_t final_mark) const {
  try {
    app.validate();
  } catch (const ipu::package::PackageError& error) {
    throw DriverError::package(error);
  }
  const std::size_t tile_count = app.tiles.size();
  IPU_INFO(kTarget, "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  if (tile_count % kBatchTiles != 0 || tile_count > kMaxTiles)
    throw DriverError::invalid("tile count is not complete loader batches");
  install_bootloader(tile_count);
  enable_host_access(device_);

  // Released in reverse: registers restored, index 0 detached, then the memory unmapped.
  HostBuffer transport(kTransportSize);
  const BufferAttachment attachment(device_, kTransportIndex, transport.data(), transport.size());
  const ExchangeBufferGuard guard(device_);
  // Only the primary exchange buffers run during the transfer; the rest stay parked until
  // restore_all.
  guard.restore_primary();

  send_batches(device_, app, transport.bytes_mut());
  send_execute_sentinel(device_, transport.bytes_mut());
  initial_sync(device_, tile_count, final_mark);
  guard.restore_all();
  IPU_INFO(kTarget, "application loaded and initial synchronization completed", {"tile_count", tile_count});
}

}  // namespace ipu::driver
