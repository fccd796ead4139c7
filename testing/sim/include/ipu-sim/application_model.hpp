#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu-sim/sim_tile.hpp"

namespace testing_support::sim {

// When a script item takes effect: from the start, a virtual time after the release, when the
// Nth credit (write of 0x3030, counted from 1 over the run) is consumed, right after the host's
// Nth write of a register, or once the host has watched something the device has yet to do (a
// mark, a credit, the autoloader, a completion, ...) for a virtual time.
struct ScriptTrigger {
  enum class Kind : std::uint8_t { Start, Release, Credit, Write, Watched };
  Kind kind = Kind::Start;
  std::chrono::nanoseconds after{0};  // Release, Watched
  std::uint32_t credit = 0;           // Credit
  std::uint32_t offset = 0;           // Write: the register
  std::uint32_t nth = 0;              // Write: which of its writes, from 1
  bool operator==(const ScriptTrigger&) const = default;
};

struct SetTileState {
  std::uint16_t tile = 0;
  std::uint32_t context = 0;
  std::uint32_t state = 0;
  bool operator==(const SetTileState&) const = default;
};
struct SetTileWord {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  bool operator==(const SetTileWord&) const = default;
};
struct SetTileRegisters {
  std::uint16_t tile = 0;
  std::uint32_t context = 0;
  std::uint32_t program_counter = 0;
  std::uint32_t worker_status = 0;
  std::uint32_t m1 = 0;
  std::uint32_t m15 = 0;
  bool operator==(const SetTileRegisters&) const = default;
};
struct WritePage {
  std::uint32_t index = 0;
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const WritePage&) const = default;
};
struct CopyPage {
  std::uint32_t from_index = 0;
  std::uint32_t from_offset = 0;
  std::uint32_t to_index = 0;
  std::uint32_t to_offset = 0;
  std::uint32_t length = 0;
  bool operator==(const CopyPage&) const = default;
};

// A signal sent to the process, as though from outside it: a termination signal that a run
// finds pending at its next look, or SIGSTOP, which holds the process where the trigger met it
// until a test has sent its own signal and SIGCONT.
struct RaiseSignal {
  int signal = 0;
  bool operator==(const RaiseSignal&) const = default;
};

struct ScriptItem {
  std::string text;  // the item as written, for messages
  ScriptTrigger when;
  std::variant<SetTileState, SetTileWord, SetTileRegisters, WritePage, CopyPage, RaiseSignal> action;
  bool operator==(const ScriptItem&) const = default;
};

// What the running application reaches, lent by the simulator.
struct ApplicationTarget {
  std::function<SimTile&(std::uint16_t tile)> tile;
  // The host memory attached under an index; empty when none is.
  std::function<std::span<std::uint8_t>(std::uint32_t index)> page;
  // Writes into host memory: posted, so the host sees them only after its next fence.
  std::function<void(std::uint8_t* at, std::span<const std::uint8_t> bytes)> post;
  // Reads host memory as the device sees it: with its own posted writes.
  std::function<std::vector<std::uint8_t>(const std::uint8_t* from, std::size_t length)> read;
  // Runs an action once a virtual time has passed.
  std::function<void(std::chrono::nanoseconds delay, std::function<void()> action)> after;
  std::function<void(std::string)> violation;
};

// The application after its release, as a small script of effects. Without a script it does
// nothing: tile contexts stay inactive and tile memory keeps what was loaded.
class ApplicationModel {
 public:
  ApplicationModel(std::vector<ScriptItem> script, ApplicationTarget target);

  // The items that hold from the start.
  void start();
  // The release mark: queues the items timed from it.
  void release();
  // Credit `number` is being consumed: its items run now, before 0x3030 reads 0 again.
  void credit_consumed(std::uint32_t number);
  // The host has just written register `offset`: the items of that write run now.
  void host_wrote(std::uint32_t offset);
  // Whether an item waits for the host to have watched long enough.
  bool awaits_watch() const { return watches_waiting_ != 0; }
  // The host has watched something still undone for `watched`: the items of a watch that long run
  // now, each once.
  void host_watched(std::chrono::nanoseconds watched);

 private:
  void run(const ScriptItem& item);
  std::span<std::uint8_t> page_range(const ScriptItem& item, std::uint32_t index, std::uint32_t offset,
                                     std::size_t length);

  std::vector<ScriptItem> script_;
  ApplicationTarget target_;
  // Per item: the host's writes of its register so far, or 1 once its watch has run it.
  std::vector<std::uint32_t> seen_;
  std::size_t watches_waiting_ = 0;
};

}  // namespace testing_support::sim
