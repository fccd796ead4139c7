#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support::sim {

// The hardware autoloader behind 0x2068 (control and status, bit 0x100 busy), 0x206c (zone) and
// 0x2070 (data port). After the reset write (0 into 0x2068) it captures the words of the data
// port as the bootloader; then it takes two programming steps, each a zone write followed by a
// control write that starts it: copying the bootloader (zone 0x2000000 | K << 10, control
// 0x100100 | E) and placing it into the tiles (zone 0x209c000 | K, control
// (tiles - 1) << 9 | 0x100 | E), with K the captured length in KiB and E = (length / 4 - 1) & 0x3f.
// A started step keeps the busy bit for the time it is given.
class AutoloaderModel {
 public:
  using Report = std::function<void(std::string)>;

  explicit AutoloaderModel(Report violation) : violation_(std::move(violation)) {}

  static bool handles(std::uint32_t offset);
  // A host write into one of the three registers. `busy_for` is how long a step started by it
  // keeps the busy bit; none keeps it for ever.
  void write(std::uint32_t offset, std::uint32_t value, std::chrono::nanoseconds now,
             std::optional<std::chrono::nanoseconds> busy_for);
  // Whether the host has written the control register since the start; until then it reads as
  // the register holds.
  bool engaged() const { return step_ != Step::Untouched || busy_until_.has_value(); }
  bool busy(std::chrono::nanoseconds now) const { return busy_until_ && now < *busy_until_; }
  // Both steps programmed.
  bool installed() const { return step_ == Step::Placing; }
  const std::vector<std::uint8_t>& bootloader() const { return captured_; }
  // The tile count of the second step; 0 until it was programmed.
  std::uint32_t tile_count() const { return tile_count_; }
  // The steps started so far.
  std::uint32_t steps() const { return steps_; }

 private:
  enum class Step : std::uint8_t { Untouched, Capturing, CopyZone, Copying, PlaceZone, Placing };

  void control(std::uint32_t value, std::chrono::nanoseconds now, std::optional<std::chrono::nanoseconds> busy_for);
  void zone(std::uint32_t value);
  void start(std::chrono::nanoseconds now, std::optional<std::chrono::nanoseconds> busy_for);
  std::uint32_t kib() const { return static_cast<std::uint32_t>(captured_.size() / 0x400); }
  std::uint32_t word_field() const { return static_cast<std::uint32_t>(captured_.size() / 4 - 1) & 0x3f; }

  Report violation_;
  Step step_ = Step::Untouched;
  std::vector<std::uint8_t> captured_;
  std::uint32_t tile_count_ = 0;
  std::uint32_t steps_ = 0;
  std::optional<std::chrono::nanoseconds> busy_until_;
};

}  // namespace testing_support::sim
