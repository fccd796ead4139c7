#pragma once

// Internal helpers shared by the package reader and writer.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kj/common.h>
#include <kj/exception.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "application.capnp.h"
#include "ipu-package/application.hpp"
#include "ipu-package/blob_bound.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::package::detail {

inline constexpr std::string_view kLogTarget = "ipu_package";

// Largest stored message the reader accepts, in bytes (the traversal limit).
inline constexpr std::uint64_t kMessageLimitBytes = kTraversalLimitWords * 8;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// A library's description of a fault may quote bytes of the file ("[\n == ]" for a text whose
// terminator is a line feed): it enters an error as one message, its control characters and line
// breaks escaped, so that none of them is taken for the report's own.
inline PackageError zstd_error(std::size_t result) {
  return PackageError::io(platform::control_escaped(ZSTD_getErrorName(result)));
}
inline PackageError zstd_error(ZSTD_ErrorCode code) {
  return PackageError::io(platform::control_escaped(ZSTD_getErrorString(code)));
}

// The library's description without the failed condition that precedes it ("expected n >=
// minBytes [0 >= 8]; Premature EOF" becomes "Premature EOF").
inline PackageError capnp_error(const kj::Exception& e) {
  std::string_view text(e.getDescription().cStr());
  if (text.starts_with("expected ")) {
    if (std::size_t end = text.find("; "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return PackageError::capnp(platform::control_escaped(text));
}

// The decoder's description of the first invalid UTF-8 sequence of `text`, or nothing when the
// text is valid ("invalid utf-8 sequence of 1 bytes from index 2").
std::optional<std::string> utf8_error(std::string_view text);

// While it lives, the message library's own log lines (warnings and exceptions it meets while
// unwinding, with stack addresses) go to the debug log, never straight to standard error.
class LibraryLogToDebug : public kj::ExceptionCallback {
 public:
  void logMessage(kj::LogSeverity, const char*, int, int, kj::String&& text) override {
    IPU_DEBUG(kLogTarget, "message library log", {"text", std::string_view(text.cStr(), text.size())});
  }
  StackTraceMode stackTraceMode() override { return StackTraceMode::NONE; }
};

inline kj::ArrayPtr<const kj::byte> as_kj(std::span<const std::uint8_t> bytes) {
  return kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size());
}

}  // namespace ipu::package::detail
