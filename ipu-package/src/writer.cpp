/*
 * Serializes an Application into one Cap'n Proto message and streams it to a file.
 * Application::write runs validation, the blob budget check and the UTF-8 check before any message
 * is built. build_message then fills the root in schema order, compressing blobs into the message
 * with one zstd context. The build digest is set last, and the size is checked again before
 * FileOutput passes the bytes to the platform writer.
 */
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include <capnp/message.h>
#include <capnp/orphan.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include "ipu-platform/files.hpp"
#include "ipu-platform/log.hpp"
#include "wire.hpp"

namespace ipu::package {

namespace {

using namespace detail;
namespace log = ipu::platform::log;

constexpr int kCompressionLevel = 3;

PackageError too_large() {
  return PackageError::invalid(
      fmt::format("package message exceeds the reader limit of {} words", kTraversalLimitWords));
}

// Texts may hold NUL bytes, so they are passed with their length, never measured with strlen.
capnp::Text::Reader text(std::string_view value) { return capnp::Text::Reader(value.data(), value.size()); }

// The reader charges every word of the message against its traversal limit, and the root
// pointer once more; a message it would refuse is never written.
bool fits_reader_limit(capnp::MessageBuilder& message) {
  // A message of exactly kTraversalLimitWords words is refused, because the root pointer adds one
  // more.
  return message.sizeInWords() + 1 <= kTraversalLimitWords;
}

// Cap'n Proto text carries a NUL terminator and is padded to whole words, so (size + 1 + 7) / 8.
// An empty text takes 1 word, 7 bytes take 1 word and 8 bytes take 2.
std::uint64_t text_words(std::string_view text) { return (text.size() + 8) / 8; }

// An upper bound of the message size, so that the builder's first segment holds it all.
std::uint64_t estimate_words(const Application& app) {
  // The fixed term and the per-record constants are allowances added to the rounded sizes of each
  // variable part.
  std::uint64_t words = 32 + text_words(app.compiler_version) + text_words(kTarget);
  // Each blob gets the whole frame buffer write_blob allocates, which is ZSTD_compressBound bytes
  // rounded up to words. For example, 9 bytes take 2 words.
  for (const Blob& blob : app.blobs) words += 10 + (ZSTD_compressBound(blob.bytes.size()) + 7) / 8;
  for (const TileImage& tile : app.tiles) words += 4 + 4 * tile.segments.size();
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& b : *list) {
      // Shape entries are counted two to a word, rounded up, so 3 entries take 2 words.
      words += 7 + text_words(b.name) + text_words(b.dtype) + (b.shape.size() + 1) / 2 + 3 * b.slices.size();
    }
  }
  const HostExchange& host = app.host_exchange;
  // Attach order entries are counted two to a word, like shapes.
  words += 8 + 2 * host.pages.size() + (host.attach_order.size() + 1) / 2;
  for (const HostCall& call : host.calls) {
    words += 7 + text_words(call.name) + 4 * (call.inputs.size() + call.outputs.size());
  }
  for (const EntryPoint& entry : app.entry_points) words += 3 + text_words(entry.name);
  words += 1 + app.device_config_writes.size();
  return words;
}

// Compresses one blob straight into the message and keeps the smaller of the two forms.
void write_blob(capnp::MessageBuilder& message, ZSTD_CCtx* cctx, const Blob& blob, std::size_t index,
                wire::Blob::Builder out) {
  const std::vector<std::uint8_t>& bytes = blob.bytes;
  out.setSha256(as_kj(blob.digest));
  out.setUncompressedSize(bytes.size());

  // A blob too large to be stored raw can only fit compressed within the message limit, so its
  // frame gets no more room than that.
  std::size_t capacity = bytes.size() <= kMessageLimitBytes ? ZSTD_compressBound(bytes.size()) : kMessageLimitBytes;
  // The frame is compressed straight into message memory as an orphan, so no separate buffer is
  // copied. It is shrunk and then adopted once the codec is chosen.
  auto orphan = message.getOrphanage().newOrphan<capnp::Data>(static_cast<capnp::uint>(capacity));
  std::uint8_t* buffer = orphan.get().begin();
  std::size_t compressed = ZSTD_compressCCtx(cctx, buffer, capacity, bytes.data(), bytes.size(), kCompressionLevel);
  if (ZSTD_isError(compressed)) {
    // Running out of the capped room means even the compressed form passes the message limit.
    if (ZSTD_getErrorCode(compressed) == ZSTD_error_dstSize_tooSmall) throw too_large();
    throw zstd_error(compressed);
  }
  IPU_DEBUG(kLogTarget, "encoded package blob", {"blob", index}, {"raw_bytes", bytes.size()},
            {"compressed_bytes", compressed});
  // Zstd is kept only when it is strictly smaller. A 10-byte blob whose frame takes 19 bytes is
  // stored raw. Blobs above the message limit always take this branch, because their frame fits in
  // at most limit bytes.
  if (compressed < bytes.size()) {
    out.setCodec(wire::BlobCodec::ZSTD);
    orphan.truncate(static_cast<capnp::uint>(compressed));
  } else {
    out.setCodec(wire::BlobCodec::RAW);
    // The raw bytes overwrite the frame in place. memcpy is skipped for an empty vector, whose
    // data pointer may be null.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    orphan.truncate(static_cast<capnp::uint>(bytes.size()));
  }
  out.adoptData(kj::mv(orphan));
}

// The caller initializes the list with tiles.size() elements, so output element i mirrors
// tiles[i].
void write_tiles(capnp::List<wire::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto t = out[static_cast<capnp::uint>(i)];
    t.setPhysicalTile(tile.physical_tile);
    t.setEntryPoint(tile.entry_point);
    t.setCommandAddress(tile.command_address);
    t.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = t.initSegments(static_cast<capnp::uint>(tile.segments.size()));
    for (std::size_t j = 0; j < tile.segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto s = segments[static_cast<capnp::uint>(j)];
      s.setAddress(segment.address);
      s.setMemorySize(segment.memory_size);
      // The blob index is narrowed to the schema's 32-bit field.
      s.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      s.setBlobOffset(segment.blob_offset);
      s.setFileSize(segment.file_size);
      s.setFlags(segment.flags);
    }
  }
}

// The list must be initialized with bindings.size() elements. Shape and slices are copied element
// by element into lists sized from the source.
void write_bindings(capnp::List<wire::Binding>::Builder out, const std::vector<Binding>& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto b = out[static_cast<capnp::uint>(i)];
    b.setName(text(binding.name));
    b.setDtype(text(binding.dtype));
    auto shape = b.initShape(static_cast<capnp::uint>(binding.shape.size()));
    for (std::size_t j = 0; j < binding.shape.size(); ++j) shape.set(static_cast<capnp::uint>(j), binding.shape[j]);
    auto slices = b.initSlices(static_cast<capnp::uint>(binding.slices.size()));
    for (std::size_t j = 0; j < binding.slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      auto s = slices[static_cast<capnp::uint>(j)];
      s.setTile(slice.tile);
      s.setTileAddress(slice.tile_address);
      s.setFileOffset(slice.file_offset);
      s.setSize(slice.size);
    }
  }
}

void write_host_slices(capnp::List<wire::HostSlice>::Builder out, const std::vector<HostSlice>& slices) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    auto s = out[static_cast<capnp::uint>(i)];
    s.setPage(slices[i].page);
    s.setPageOffset(slices[i].page_offset);
    s.setFileOffset(slices[i].file_offset);
    s.setSize(slices[i].size);
  }
}

// Scalars come first, then pages, attach order and calls. Each call's input and output slice lists
// are initialized at their source lengths.
void write_host_exchange(wire::HostExchange::Builder out, const HostExchange& host) {
  out.setStartupMark(host.startup_mark);
  out.setCommandPage(host.command_page);
  out.setCommandOffset(host.command_offset);
  auto pages = out.initPages(static_cast<capnp::uint>(host.pages.size()));
  for (std::size_t i = 0; i < host.pages.size(); ++i) {
    pages[static_cast<capnp::uint>(i)].setIndex(host.pages[i].index);
    pages[static_cast<capnp::uint>(i)].setSize(host.pages[i].size);
  }
  auto order = out.initAttachOrder(static_cast<capnp::uint>(host.attach_order.size()));
  for (std::size_t i = 0; i < host.attach_order.size(); ++i) order.set(static_cast<capnp::uint>(i), host.attach_order[i]);
  auto calls = out.initCalls(static_cast<capnp::uint>(host.calls.size()));
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    const HostCall& call = host.calls[i];
    auto c = calls[static_cast<capnp::uint>(i)];
    c.setName(text(call.name));
    c.setCommand(call.command);
    c.setPhases(call.phases);
    write_host_slices(c.initInputs(static_cast<capnp::uint>(call.inputs.size())), call.inputs);
    write_host_slices(c.initOutputs(static_cast<capnp::uint>(call.outputs.size())), call.outputs);
  }
}

// Fills every root field except the build digest, which Application::write sets once the rest of
// the message exists.
void build_message(const Application& app, capnp::MessageBuilder& message) {
  auto root = message.initRoot<wire::Application>();
  root.setSchemaVersion(kSchemaVersion);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(text(kTarget));
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);

  auto blobs = root.initBlobs(static_cast<capnp::uint>(app.blobs.size()));
  if (!app.blobs.empty()) {
    // A compression context is made only when there are blobs. Failing to create one becomes
    // bad_alloc, which write reports as ENOMEM.
    CCtx cctx(ZSTD_createCCtx());
    if (!cctx) throw std::bad_alloc();
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
      write_blob(message, cctx.get(), app.blobs[i], i, blobs[static_cast<capnp::uint>(i)]);
      // Checking after each blob stops an oversized message before the remaining blobs are
      // compressed.
      if (!fits_reader_limit(message)) throw too_large();
    }
  }

  write_tiles(root.initTiles(static_cast<capnp::uint>(app.tiles.size())), app.tiles);
  write_bindings(root.initInputs(static_cast<capnp::uint>(app.inputs.size())), app.inputs);
  write_bindings(root.initOutputs(static_cast<capnp::uint>(app.outputs.size())), app.outputs);
  write_bindings(root.initWeights(static_cast<capnp::uint>(app.weights.size())), app.weights);
  write_host_exchange(root.initHostExchange(), app.host_exchange);
  auto entries = root.initEntryPoints(static_cast<capnp::uint>(app.entry_points.size()));
  for (std::size_t i = 0; i < app.entry_points.size(); ++i) {
    auto e = entries[static_cast<capnp::uint>(i)];
    e.setName(text(app.entry_points[i].name));
    e.setCommand(app.entry_points[i].command);
    e.setExternalSyncs(app.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<capnp::uint>(app.device_config_writes.size()));
  for (std::size_t i = 0; i < app.device_config_writes.size(); ++i) {
    writes[static_cast<capnp::uint>(i)].setOffset(app.device_config_writes[i].offset);
    writes[static_cast<capnp::uint>(i)].setValue(app.device_config_writes[i].value);
  }
}

// The message goes out through the platform's writes, so that a failed one carries the OS's own
// text ("File too large (os error 27)") as every other file error does.
class FileOutput final : public kj::OutputStream {
 public:
  // The stream keeps only a reference, so the File must outlive it.
  explicit FileOutput(const File& file) : file_(file) {}
  void write(const void* buffer, size_t size) override {
    try {
      ipu::platform::write_all(file_, std::span(static_cast<const std::uint8_t*>(buffer), size));
    } catch (const ipu::platform::Error& error) {
      // A platform write failure is rethrown as a Cap'n Proto package error that carries the
      // platform's message.
      throw PackageError::capnp(error.message());
    }
  }

 private:
  const File& file_;
};

// The reader refuses blobs beyond the budget, so the writer refuses them first.
void check_blob_budget(const Application& app) {
  // The total is the sum of raw blob sizes, not stored sizes. check_blob_bound compares it against
  // the tile count that content_tile_count returns.
  std::uint64_t total = 0;
  for (const Blob& blob : app.blobs) total += blob.bytes.size();
  check_blob_bound(total, content_tile_count(app.tiles));
}

// The reader refuses a text that is not UTF-8, so the writer refuses it first.
void check_texts(const Application& app) {
  // The decoder's text becomes the message of a UTF-8 package error.
  auto check = [](std::string_view text) {
    if (auto error = utf8_error(text)) throw PackageError::utf8(std::move(*error));
  };
  // Texts are checked in this order, so the first invalid one reported is the compiler version,
  // then bindings, then host calls, then entry points.
  check(app.compiler_version);
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *list) {
      check(binding.name);
      check(binding.dtype);
    }
  }
  for (const HostCall& call : app.host_exchange.calls) check(call.name);
  for (const EntryPoint& entry : app.entry_points) check(entry.name);
}

}  // namespace

void Application::write(File file) const {
  // All three checks run before any compression or allocation of the message, so a refused
  // application costs no encoding work.
  validate();
  check_blob_budget(*this);
  check_texts(*this);
  IPU_INFO(kLogTarget, "writing application package", {"tiles", tiles.size()}, {"blobs", blobs.size()});

  // The digest is declared outside the try block because it is logged after the message has been
  // written.
  Digest digest{};
  try {
    LibraryLogToDebug library_log;
    // One segment holds the message whenever it fits the limit: everything before a blob is at
    // most the limit, and so is the room a blob is compressed into.
    std::uint64_t estimate = std::min(estimate_words(*this), 2 * kTraversalLimitWords + kTraversalLimitWords / 64);
    capnp::MallocMessageBuilder message(static_cast<capnp::uint>(estimate));
    build_message(*this, message);
    digest = build_digest();
    // Setting the digest adds words after the per-blob checks, so the limit is checked once more
    // before anything is written.
    message.getRoot<wire::Application>().setBuildDigest(as_kj(digest));
    if (!fits_reader_limit(message)) throw too_large();
    FileOutput output(file);
    capnp::writeMessage(output, message);
  } catch (const kj::Exception& e) {
    // Library exceptions are reported with the failed-condition prefix stripped, and allocation
    // failure becomes an ENOMEM I/O error.
    throw capnp_error(e);
  } catch (const std::bad_alloc&) {
    throw PackageError::io_errno(ENOMEM);
  }

  IPU_INFO(kLogTarget, "application package written", {"digest", log::display(hex_digest(digest))});
  // The file is closed only after a successful write, and a non-zero close result is reported as
  // an I/O error.
  if (int error = file.close(); error != 0) throw PackageError::io_errno(error);
}

}  // namespace ipu::package
