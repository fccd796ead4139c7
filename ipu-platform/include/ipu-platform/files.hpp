#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Descriptors and whole-file input and output. Every failure is an Error whose message is the OS
// error text alone ("No such file or directory (os error 2)").
namespace ipu::platform {

// Whether opening a FIFO waits for its other end. Without waiting, a FIFO that no one writes yet
// is waited for at its first read, and one that no one reads fails to open with the OS error
// (ENXIO); the file stays non-blocking, so its reads and writes wait only where a termination
// signal ends them.
enum class OpenWait { kWait, kNoWait };

// Whether a whole-file read or write looks for a termination signal between pieces of
// kBytesPerStopLook bytes, as a device run's steps do, so that a large file holds the run for one
// piece at most. A read stopped there fails with "stopped by SIGTERM", a write with "stopped by
// SIGTERM while writing {path}, which is left incomplete".
enum class StopLooks { kNone, kBetweenPieces };

// An open file descriptor, closed when the object goes.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  // Takes ownership of `fd` (which may be -1 for "no file").
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // Opens an existing file for reading.
  static Descriptor open_read(const std::filesystem::path& path, OpenWait wait = OpenWait::kWait);
  // Creates or truncates a file for writing (mode 0666 before the umask).
  static Descriptor create(const std::filesystem::path& path, OpenWait wait = OpenWait::kWait);

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns 0 or the errno of a failed close. Closing a closed descriptor returns 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// No limit on how much is read.
inline constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max();

// Reads from the descriptor's position to the end into `out`, reusing its storage; at most
// `limit` bytes, so that an endless file cannot exhaust memory where only a known length makes
// sense.
void read_to_end(const Descriptor& file, std::vector<std::uint8_t>& out, std::size_t limit = kWholeFile,
                 StopLooks looks = StopLooks::kNone);
// Writes all of `bytes`, retrying short writes. Reads and writes of a file that is not a regular
// file wait only where a termination signal ends them ("stopped by SIGTERM while waiting for a
// file").
void write_all(const Descriptor& file, std::span<const std::uint8_t> bytes);

// Reads the whole file (at most `limit` bytes) into `out`, reusing its storage.
void read_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::size_t limit = kWholeFile,
                    OpenWait wait = OpenWait::kWait, StopLooks looks = StopLooks::kNone);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t limit = kWholeFile,
                                    OpenWait wait = OpenWait::kWait, StopLooks looks = StopLooks::kNone);

// Reads a whole file that may hold at most `bound` bytes, reading no more than one byte past
// it: a longer file (or an endless one) fails at once with "{path} is larger than {bound} bytes".
void read_bounded_file_into(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::size_t bound);
std::vector<std::uint8_t> read_bounded_file(const std::filesystem::path& path, std::size_t bound);

// Creates or truncates the file and writes it whole; a failed write or close is an error.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                OpenWait wait = OpenWait::kWait, StopLooks looks = StopLooks::kNone);
void write_file(const std::filesystem::path& path, std::string_view text);

// The path as typed, for messages and result lines: bytes that are not UTF-8 show as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace ipu::platform
