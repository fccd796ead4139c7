// For ZSTD_decompressBound: the room a frame that does not declare its size may need.
#define ZSTD_STATIC_LINKING_ONLY

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include "ipu-platform/log.hpp"
#include "wire.hpp"

namespace ipu::package {

namespace {

using namespace detail;

std::string decode_text(capnp::Text::Reader text) {
  std::string_view view(text.begin(), text.size());
  if (auto error = utf8_error(view)) throw PackageError::utf8(std::move(*error));
  return std::string(view);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// What the frames of a zstd blob say of their content: the sizes they declare, and an upper
// bound that also covers frames which do not declare theirs. Only their headers are read.
struct FrameContent {
  std::uint64_t declared = 0;
  std::uint64_t at_most = 0;
};

FrameContent frame_content(capnp::Data::Reader data) {
  FrameContent content;
  const std::uint8_t* frame = data.begin();
  std::size_t left = data.size();
  while (left > 0) {
    std::size_t length = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(length)) throw zstd_error(length);
    unsigned long long size = ZSTD_getFrameContentSize(frame, length);
    if (size == ZSTD_CONTENTSIZE_ERROR) throw zstd_error(ZSTD_error_corruption_detected);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      size = ZSTD_decompressBound(frame, length);
      if (size == ZSTD_CONTENTSIZE_ERROR) throw zstd_error(ZSTD_error_corruption_detected);
    } else {
      content.declared = saturating_add(content.declared, size);
    }
    content.at_most = saturating_add(content.at_most, size);
    frame += length;
    left -= length;
  }
  return content;
}

// What is left of the blob budget as blobs are decoded, so that a claim beyond it is refused
// before its room is taken.
class BlobBudget {
 public:
  explicit BlobBudget(std::uint64_t tiles) : left_(blob_bound(tiles)) {}

  std::uint64_t left() const { return left_; }
  void take(std::uint64_t bytes) {
    if (bytes > left_) throw blob_bound_exceeded();
    left_ -= bytes;
  }

 private:
  std::uint64_t left_;
};

// A record of a list takes at least one word of a real message, but a list of records that take
// no room claims any number of them for free; the records still to be expanded are charged
// against the message's words, so such a list is refused before memory is taken for it.
class RecordBudget {
 public:
  explicit RecordBudget(std::uint64_t words) : left_(words) {}

  void take(std::uint64_t records) {
    if (records > left_) throw PackageError::capnp("message lists more records than its words can hold");
    left_ -= records;
  }

 private:
  std::uint64_t left_;
};

// The words of the message as read, over all its segments.
std::uint64_t message_words(capnp::MessageReader& message) {
  std::uint64_t words = 0;
  for (capnp::uint id = 0;; ++id) {
    kj::ArrayPtr<const capnp::word> segment = message.getSegment(id);
    if (segment.begin() == nullptr) return words;
    words += segment.size();
  }
}

// Decodes one zstd blob into a buffer sized once: its frames' content, within the stored
// `capacity` and what is left of the budget.
std::vector<std::uint8_t> decompress(ZSTD_DCtx* dctx, capnp::Data::Reader data, std::uint64_t capacity,
                                     BlobBudget& budget) {
  if (data.size() == 0) return {};  // no frame at all: empty content, as the single-shot decoder has it
  FrameContent content = frame_content(data);
  if (content.declared > capacity) throw zstd_error(ZSTD_error_dstSize_tooSmall);
  if (content.declared > budget.left()) throw blob_bound_exceeded();
  // Frames that do not declare their size get the room they may need, as far as both limits allow.
  std::uint64_t room = std::min({content.at_most, capacity, budget.left()});
  std::vector<std::uint8_t> out(static_cast<std::size_t>(room));
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  std::size_t size = ZSTD_decompressDCtx(dctx, out.data(), out.size(), data.begin(), data.size());
  if (ZSTD_isError(size)) {
    bool budget_bound = room == budget.left() && room < std::min(content.at_most, capacity);
    if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall && budget_bound) throw blob_bound_exceeded();
    throw zstd_error(size);
  }
  budget.take(size);
  out.resize(size);
  if (out.capacity() - size > size / 8) out.shrink_to_fit();
  return out;
}

// The blobs whose bytes a read keeps: all, none, or those that one tile's segments name.
class KeptBlobs {
 public:
  KeptBlobs(const ReadOptions& options, std::span<const TileImage> tiles)
      : all_(options.kept == ReadOptions::Blobs::All) {
    if (options.kept != ReadOptions::Blobs::OfTile) return;
    auto tile = std::find_if(tiles.begin(), tiles.end(),
                             [&](const TileImage& t) { return t.physical_tile == options.tile; });
    if (tile == tiles.end()) return;
    for (const Segment& segment : tile->segments) named_.push_back(segment.blob);
    std::sort(named_.begin(), named_.end());
  }

  bool operator()(std::size_t blob) const { return all_ || std::binary_search(named_.begin(), named_.end(), blob); }

 private:
  bool all_;
  std::vector<std::size_t> named_;  // sorted
};

// Decodes and checks every blob, keeping the bytes of those in `kept` and the size of each.
void read_blobs(capnp::List<wire::Blob>::Reader list, std::uint64_t content_tiles, RecordBudget& records,
                const KeptBlobs& kept, std::vector<Blob>& blobs, std::vector<std::uint64_t>& sizes) {
  if (list.size() == 0) return;
  records.take(list.size());
  DCtx dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  BlobBudget budget(content_tiles);
  blobs.reserve(list.size());
  sizes.reserve(list.size());
  for (wire::Blob::Reader blob : list) {
    capnp::Data::Reader data = blob.getData();
    auto codec = static_cast<std::uint16_t>(blob.getCodec());
    std::vector<std::uint8_t> bytes;
    if (codec == static_cast<std::uint16_t>(wire::BlobCodec::RAW)) {
      budget.take(data.size());
      bytes.assign(data.begin(), data.end());
    } else if (codec == static_cast<std::uint16_t>(wire::BlobCodec::ZSTD)) {
      bytes = decompress(dctx.get(), data, blob.getUncompressedSize(), budget);
    } else {
      throw PackageError::schema_enum(codec);
    }
    Digest digest = ipu::platform::sha256(bytes);
    capnp::Data::Reader stored = blob.getSha256();
    if (stored.size() != digest.size() || std::memcmp(stored.begin(), digest.data(), digest.size()) != 0) {
      throw PackageError::invalid("blob digest mismatch");
    }
    sizes.push_back(bytes.size());
    blobs.push_back(Blob{digest, kept(blobs.size()) ? std::move(bytes) : std::vector<std::uint8_t>{}});
  }
}

std::vector<std::uint32_t> read_words(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> words;
  words.reserve(list.size());
  for (std::uint32_t word : list) words.push_back(word);
  return words;
}

std::vector<TileImage> read_tiles(capnp::List<wire::TileImage>::Reader list, RecordBudget& records) {
  records.take(list.size());
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (wire::TileImage::Reader t : list) {
    TileImage& tile = tiles.emplace_back();
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    auto segments = t.getSegments();
    records.take(segments.size());
    tile.segments.reserve(segments.size());
    for (wire::Segment::Reader s : segments) {
      tile.segments.push_back(Segment{
          .address = s.getAddress(),
          .memory_size = s.getMemorySize(),
          .blob = s.getBlobIndex(),
          .blob_offset = s.getBlobOffset(),
          .file_size = s.getFileSize(),
          .flags = s.getFlags(),
      });
    }
  }
  return tiles;
}

std::vector<Binding> read_bindings(capnp::List<wire::Binding>::Reader list, RecordBudget& records) {
  records.take(list.size());
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (wire::Binding::Reader b : list) {
    Binding& binding = bindings.emplace_back();
    binding.name = decode_text(b.getName());
    binding.dtype = decode_text(b.getDtype());
    binding.shape = read_words(b.getShape());
    auto slices = b.getSlices();
    records.take(slices.size());
    binding.slices.reserve(slices.size());
    for (wire::RegionSlice::Reader s : slices) {
      binding.slices.push_back(RegionSlice{s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    }
  }
  return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader list, RecordBudget& records) {
  records.take(list.size());
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (wire::HostSlice::Reader s : list) {
    slices.push_back(HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  }
  return slices;
}

HostExchange read_host_exchange(wire::HostExchange::Reader h, RecordBudget& records) {
  HostExchange host;
  host.startup_mark = h.getStartupMark();
  host.command_page = h.getCommandPage();
  host.command_offset = h.getCommandOffset();
  auto pages = h.getPages();
  records.take(pages.size());
  host.pages.reserve(pages.size());
  for (wire::HostPage::Reader p : pages) host.pages.push_back(HostPage{p.getIndex(), p.getSize()});
  host.attach_order = read_words(h.getAttachOrder());
  auto calls = h.getCalls();
  records.take(calls.size());
  host.calls.reserve(calls.size());
  for (wire::HostCall::Reader c : calls) {
    HostCall& call = host.calls.emplace_back();
    call.name = decode_text(c.getName());
    call.command = c.getCommand();
    call.phases = c.getPhases();
    call.inputs = read_host_slices(c.getInputs(), records);
    call.outputs = read_host_slices(c.getOutputs(), records);
  }
  return host;
}

// The tiles, read before the blobs because only tiles with segments lift the blob budget, yet
// reported after them: a failure is kept for its own step, and the budget then takes its largest
// value. Each list is followed once, as every look-up is charged against the traversal limit.
struct TilesAhead {
  std::vector<TileImage> tiles;
  std::exception_ptr failure;

  std::uint64_t content_tiles() const { return failure ? kMostContentTiles : content_tile_count(tiles); }
};

TilesAhead read_tiles_ahead(wire::Application::Reader root, RecordBudget& records) {
  TilesAhead ahead;
  try {
    ahead.tiles = read_tiles(root.getTiles(), records);
  } catch (...) {
    ahead.failure = std::current_exception();
  }
  return ahead;
}

void check_header(wire::Application::Reader root) {
  auto incompatible = [] { return PackageError::invalid("incompatible package header"); };
  if (root.getSchemaVersion() != kSchemaVersion) throw incompatible();
  if (decode_text(root.getTarget()) != kTarget) throw incompatible();
  if (root.getTileMemoryBase() != kTileMemoryBase) throw incompatible();
  if (root.getTileMemorySize() != kTileMemorySize) throw incompatible();
}

PackageRead decode(wire::Application::Reader root, std::uint64_t words, const ReadOptions& options) {
  check_header(root);
  PackageRead read;
  Application& app = read.app;
  app.compiler_version = decode_text(root.getCompilerVersion());
  RecordBudget records(words);
  TilesAhead tiles = read_tiles_ahead(root, records);
  read_blobs(root.getBlobs(), tiles.content_tiles(), records, KeptBlobs(options, tiles.tiles), app.blobs,
             read.blob_sizes);
  if (tiles.failure) std::rethrow_exception(tiles.failure);
  app.tiles = std::move(tiles.tiles);
  app.inputs = read_bindings(root.getInputs(), records);
  app.outputs = read_bindings(root.getOutputs(), records);
  app.weights = read_bindings(root.getWeights(), records);
  app.host_exchange = read_host_exchange(root.getHostExchange(), records);
  auto entries = root.getEntryPoints();
  records.take(entries.size());
  app.entry_points.reserve(entries.size());
  for (wire::EntryPoint::Reader e : entries) {
    app.entry_points.push_back(EntryPoint{decode_text(e.getName()), e.getCommand(), e.getExternalSyncs()});
  }
  auto writes = root.getDeviceConfigWrites();
  records.take(writes.size());
  app.device_config_writes.reserve(writes.size());
  for (wire::DeviceConfigWrite::Reader w : writes) {
    app.device_config_writes.push_back(DeviceConfigWrite{w.getOffset(), w.getValue()});
  }

  // The rules and the build digest read a blob's size and digest, never its bytes.
  app.validate(read.blob_sizes);
  Digest digest = app.build_digest();
  capnp::Data::Reader stored = root.getBuildDigest();
  if (stored.size() != digest.size() || std::memcmp(stored.begin(), digest.data(), digest.size()) != 0) {
    throw PackageError::invalid("build digest mismatch");
  }
  return read;
}

}  // namespace

Application Application::read(File file) { return read(std::move(file), ReadOptions{}).app; }

PackageRead Application::read(File file, const ReadOptions& options) {
  IPU_INFO(kLogTarget, "reading application package");
  PackageRead result;
  try {
    LibraryLogToDebug library_log;
    capnp::ReaderOptions limits;
    limits.traversalLimitInWords = kTraversalLimitWords;
    limits.nestingLimit = kNestingLimit;
    capnp::StreamFdMessageReader message(file.fd(), limits);
    result = decode(message.getRoot<wire::Application>(), message_words(message), options);
  } catch (const kj::Exception& e) {
    throw capnp_error(e);
  } catch (const std::bad_alloc&) {
    throw PackageError::io_errno(ENOMEM);
  }
  IPU_INFO(kLogTarget, "application package read", {"tiles", result.app.tiles.size()},
           {"blobs", result.app.blobs.size()}, {"compiler", result.app.compiler_version});
  file.close();
  return result;
}

}  // namespace ipu::package
