/*
 * Checks a host's programming of the autoloader against one fixed sequence. A zero control write
 * starts a capture and data writes append bootloader bytes. A zone write and a control write start
 * the copy, and a second zone write and control write start the tile placement. step_ tracks where
 * in that sequence the host is, and each write out of place or with a value other than the
 * expected one is reported through violation_.
 */
#include "ipu-sim/autoloader_model.hpp"

#include <fmt/format.h>

#include "ipu-driver/registers.hpp"

namespace testing_support::sim {

namespace reg = ipu::driver::reg;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint32_t kBusyBit = 0x100;
constexpr std::size_t kMaxBootloaderBytes = 0x1000;

}  // namespace

bool AutoloaderModel::handles(std::uint32_t offset) {
  return offset == reg::kAutoloader || offset == reg::kAutoloaderZone || offset == reg::kAutoloaderData;
}

void AutoloaderModel::write(std::uint32_t offset, std::uint32_t value, nanoseconds now,
                            std::optional<nanoseconds> busy_for) {
  if (busy(now)) {
    violation_(fmt::format("autoloader register 0x{:x} written while the autoloader is busy", offset));
    return;
  }
  if (offset == reg::kAutoloaderData) {
    if (step_ != Step::Capturing) {
      violation_("autoloader data written outside the capture after the reset write");
      return;
    }
    // Each word is appended low byte first: 0x04030201 adds 01 02 03 04.
    for (int shift = 0; shift < 32; shift += 8) captured_.push_back(static_cast<std::uint8_t>(value >> shift));
  } else if (offset == reg::kAutoloaderZone) {
    zone(value);
  } else {
    control(value, now, busy_for);
  }
}

void AutoloaderModel::zone(std::uint32_t value) {
  if (step_ == Step::Capturing) {
    const std::size_t length = captured_.size();
    // Only 1 to 4 whole KiB pass: 0x800 bytes do, while 0x900 and 0x1400 do not.
    if (length == 0 || length % 0x400 != 0 || length > kMaxBootloaderBytes) {
      violation_(fmt::format("autoloader captured 0x{:x} bootloader bytes, not 1 to 4 whole KiB", length));
    } else if (value != (0x2000000u | kib() << 10)) {
      violation_(fmt::format("autoloader copy zone 0x{:x}, expected 0x{:x} for 0x{:x} bootloader bytes", value,
                             0x2000000u | kib() << 10, length));
    }
    // step_ advances even after a violation, so the checks on later writes still run.
    step_ = Step::CopyZone;
  } else if (step_ == Step::Copying) {
    if (value != (0x209c000u | kib()))
      violation_(fmt::format("autoloader tile zone 0x{:x}, expected 0x{:x}", value, 0x209c000u | kib()));
    step_ = Step::PlaceZone;
  } else {
    violation_(fmt::format("autoloader zone 0x{:x} written out of sequence", value));
  }
}

void AutoloaderModel::control(std::uint32_t value, nanoseconds now, std::optional<nanoseconds> busy_for) {
  // A zero write restarts the sequence at any step, discarding the captured bytes and the tile
  // count.
  if (value == 0) {
    step_ = Step::Capturing;
    captured_.clear();
    tile_count_ = 0;
    return;
  }
  const std::uint32_t low = kBusyBit | (captured_.empty() ? 0 : word_field());
  if (step_ == Step::CopyZone) {
    if (value != (0x100000u | low))
      violation_(fmt::format("autoloader copy control 0x{:x}, expected 0x{:x}", value, 0x100000u | low));
    step_ = Step::Copying;
  } else if (step_ == Step::PlaceZone) {
    // The tile count less one sits above the low nine bits: (3 << 9) | low gives 4.
    tile_count_ = (value >> 9) + 1;
    if ((value & 0x1ff) != low)
      violation_(fmt::format("autoloader tile control 0x{:x}, expected 0x{:x} below the tile count", value, low));
    step_ = Step::Placing;
  } else {
    violation_(fmt::format("autoloader control 0x{:x} written out of sequence", value));
  }
  // Any control write with the busy bit set starts a step, even one reported out of sequence.
  if ((value & kBusyBit) != 0) start(now, busy_for);
}

void AutoloaderModel::start(nanoseconds now, std::optional<nanoseconds> busy_for) {
  ++steps_;
  // With no duration, busy_until_ is the largest time, so the step never ends on its own.
  busy_until_ = busy_for ? now + *busy_for : nanoseconds::max();
}

}  // namespace testing_support::sim
