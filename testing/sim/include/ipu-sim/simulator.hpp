#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-sim/action_queue.hpp"
#include "ipu-sim/application_model.hpp"
#include "ipu-sim/autoloader_model.hpp"
#include "ipu-sim/boot_model.hpp"
#include "ipu-sim/config.hpp"
#include "ipu-sim/event.hpp"
#include "ipu-sim/folded_trace.hpp"
#include "ipu-sim/host_watch.hpp"
#include "ipu-sim/kernel_surface.hpp"
#include "ipu-sim/page_watch.hpp"
#include "ipu-sim/posted_writes.hpp"
#include "ipu-sim/tile_window.hpp"
#include "ipu-sim/sim_tile.hpp"
#include "ipu-sim/tile_memory.hpp"

// A simulated IPU behind the driver's seam. Synchronous and deterministic: every register access
// and ioctl is a call into it, time is virtual (register accesses and sleeps advance it), it
// keeps every call the driver makes when asked to (Config::keep_calls), streams them as the
// trace's lines when given a sink, and it reports each rule of the device that the driver breaks
// (testing/README.md lists them). Its parts: the kernel driver's surface (KernelSurface),
// the tile debug windows (TileWindow), the autoloader, the boot protocol, the host pages at each
// credit (PageWatch) and the running application; this class owns the registers and the clock
// and hands each access to the part it concerns.
namespace testing_support::sim {

using std::chrono::nanoseconds;

class Simulator {
 public:
  explicit Simulator(Config config = {});
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Faults& faults() { return config_.faults; }
  Timing& timing() { return config_.timing; }

  // What the driver did: the calls kept since the last clear_trace (none without keep_calls).
  const std::vector<Event>& events() const { return events_; }
  // The events of the given kinds (all when empty) as lines.
  std::vector<std::string> trace(std::initializer_list<Event::Kind> kinds = {}) const;
  // (offset, value) of every register write, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() const;
  void clear_trace() { events_.clear(); }
  // From now on each call goes to `sink` as the trace's lines come, repeats folded as report()
  // folds them; finish_trace hands on the run still under way.
  void stream_trace(FoldedTrace::Sink sink) { streamed_.emplace(std::move(sink)); }
  void finish_trace();
  // Protocol rules the driver broke, as sentences. A host may break one at every access: the
  // first ones say what went wrong, the rest are counted.
  static constexpr std::size_t kListedViolations = 1000;
  const std::vector<std::string>& violations() const { return violations_; }
  std::size_t open_descriptors() const { return kernel_.open_descriptors(); }
  std::size_t live_mappings() const { return kernel_.live_mappings(); }
  const std::map<std::uint32_t, AttachedBuffer>& attached_buffers() const { return kernel_.attached(); }
  // The host memory attached under `index`, as the device sees it (empty when none is).
  std::span<std::uint8_t> attached_memory(std::uint32_t index) const { return kernel_.attached_memory(index); }
  bool ipu_attached() const { return kernel_.ipu_attached(); }

  // Virtual time.
  nanoseconds now() const { return now_; }
  void advance(nanoseconds duration);

  // Register state without side effects and without tracing.
  std::uint32_t peek(std::uint32_t offset);
  void poke(std::uint32_t offset, std::uint32_t value);
  // Runs `action` once `delay` has passed (at once when it is 0): the device's own work, which
  // may change registers, tile contexts, tile memory or attached host memory.
  void after(nanoseconds delay, ActionQueue::Action action);
  SimTile& tile(std::uint16_t physical_tile) { return window_.tile(physical_tile); }
  // The memory of a tile, addresses 0x4c000 to 0xe8000; all zero for a tile nothing wrote.
  std::span<const std::uint8_t> tile_memory(std::uint16_t physical_tile) const { return window_.memory(physical_tile); }

  // What the device ended with.
  // The bootloader the autoloader captured and the tile count it was programmed with.
  const std::vector<std::uint8_t>& bootloader() const { return autoloader_.bootloader(); }
  std::uint32_t bootloader_tiles() const { return autoloader_.tile_count(); }
  // The tiles the boot protocol received, in load order.
  const std::vector<LoadedTile>& loaded_tiles() const { return boot_.loaded(); }
  // The mark of the initial synchronisation, once the sentinel was followed by one.
  std::optional<std::uint32_t> final_mark() const { return boot_.final_mark(); }
  // Whether the release mark followed the final mark.
  bool released() const { return boot_.released(); }
  // Real (not virtual) time the device models spent on the host's data: decoding, hashing and
  // comparing the transport. Benchmarks take it apart from the host's own share.
  std::chrono::nanoseconds model_work() const { return model_work_; }
  // A credit that was never taken: when the host wrote it and when it last saw it pending.
  struct UntakenCredit {
    std::uint32_t number = 0;
    nanoseconds written{0};
    std::optional<nanoseconds> last_seen;  // the host's last read of 0x3030 that still held it
  };
  const std::optional<UntakenCredit>& untaken_credit() const { return untaken_credit_; }
  // What the device has yet to do for the host, as it stands now, with how long the host looked
  // for each: the last mark, the last credit, what 0x3030 held at the release, the autoloader's
  // step, the completion of the tile whose context states the host polls, tile debug
  // instructions and context stops.
  std::vector<Unfinished> unfinished() const;
  // What only the end of the run shows, as it stands now: a wait the host gave up before the
  // device's limit (unless a termination signal stopped it), or a credit that nothing could take,
  // since nothing released the application.
  std::vector<std::string> end_violations() const;
  // Broken rules, those the end of the run shows included, and what the driver left open or
  // mapped, one line each as the report shows them; empty for a clean run.
  std::vector<std::string> complaints() const;

  // The seam, as the driver calls it.
  int open(const char* path, int flags);
  int close(int fd);
  int ioctl(int fd, unsigned long request, std::uintptr_t argument);
  void* map(std::size_t length, int protection, int flags, int fd, std::int64_t offset);
  int unmap(void* address, std::size_t length);
  std::uint32_t load32(const volatile std::uint32_t* address);
  void store32(volatile std::uint32_t* address, std::uint32_t value);
  nanoseconds clock() const { return now_; }
  void sleep(std::uint32_t microseconds);
  void fence();
  long page_size();
  std::optional<std::uint64_t> available_memory() const;

  // The text written to TARVEX_SIM_TRACE after the lines streamed there, the same on every run
  // (no host addresses):
  // - one line per event kept; runs of an identical read or sleep line, or of an identical
  //   read-then-sleep pair, fold into "N times: LINE" or "N times: READ; SLEEP";
  // - "bootloader bytes=L tiles=N", one "loaded tile T frames=F sha256=H" per loaded tile in
  //   load order, "final mark M" (or "final mark none"), "released" (or "not released"),
  //   "attached at exit: index=I size=0xS mapping=N+0xOFFSET, ..." (or "none"), for each thing
  //   the device has yet to do that the host waited for, "WHAT STATE, watched for U us" (such as
  //   "credit N not taken, watched for U us"), and "host stopped by SIGNAL" when a termination
  //   signal is pending;
  // - "violation: TEXT" lines, "more violations: N" for those beyond the listed ones, then
  //   "leaked descriptors: N" and "leaked mappings: N".
  std::string report() const;

 private:
  void violation(std::string text);
  void record(Event event);
  void apply_due();
  std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);
  void mark(std::uint32_t value);
  void release();
  void credit(std::uint32_t previous);
  // A host read of `offset` that found `value`: a look for what the device has yet to do.
  void look(std::uint32_t offset, std::uint32_t value);
  // The host's read of a tile's context states, after the release: a completion wait's look.
  void completion_look(std::uint16_t physical_tile, std::uint32_t states);
  // Credits `first` to `last` are taken together, once the device's time to take one has passed.
  void consume(std::uint32_t first, std::uint32_t last);
  // From now on every attached page must keep what it holds now.
  void take_pages();
  void check_pages(std::uint32_t credit_number);
  bool primary_operational() const;
  std::uint32_t read_plain(std::uint32_t offset) const;
  bool exchange_parked() const;
  std::span<std::uint8_t> tile_bytes(std::uint16_t physical_tile);
  std::string end_state() const;

  Config config_;
  nanoseconds now_{1'000'000'000};
  std::vector<Event> events_;
  std::optional<FoldedTrace> streamed_;
  std::vector<std::string> violations_;
  std::size_t unlisted_violations_ = 0;
  std::vector<std::uint32_t> registers_;
  ActionQueue queue_;
  std::uint32_t marks_ = 0;    // non-zero writes of gs1
  std::uint32_t credits_ = 0;  // writes of gs2
  bool mark_pending_ = false;  // a mark not yet answered
  bool fenced_ = false;        // a fence since the last mark was answered
  // The application runs: the release mark, or the first mark 1 of a device that loaded nothing.
  bool application_released_ = false;
  std::uint32_t waiting_credits_ = 0;  // the last ones written, before the release
  std::optional<UntakenCredit> untaken_credit_;  // the last credit written, until it is taken
  std::optional<HostWatch> mark_watch_;          // the last mark, until it is answered
  std::optional<HostWatch> held_credits_;        // non-zero 0x3030 at the release, until it reads 0
  std::optional<HostWatch> autoloader_watch_;    // the last autoloader step started
  nanoseconds released_at_{0};
  // The completion wait: the first tile whose context states the host read again after a sleep
  // since the release, and the host's looks at it.
  std::optional<std::uint16_t> completion_tile_;
  HostWatch completion_watch_;
  bool completion_seen_ = false;
  std::optional<std::uint16_t> state_read_tile_;  // the tile of the host's last context state read
  bool slept_since_state_read_ = false;
  std::chrono::nanoseconds model_work_{0};
  // Exchange buffers 0 to 7 as they were when loading began.
  std::optional<std::array<std::uint32_t, 8>> preload_exchange_;
  KernelSurface kernel_;
  TileWindow window_;
  PageWatch pages_;
  PostedWrites posted_;
  AutoloaderModel autoloader_;
  BootModel boot_;
  ApplicationModel application_;
};

// The simulator the seam calls. Made when the program starts from the TARVEX_SIM environment
// variable (a bad value ends the process with status 70 naming the item); when
// TARVEX_SIM_TRACE names a file, the report is written there when the process ends.
Simulator& simulator();
// When the process ends, each complaint of the simulator (a broken rule, a descriptor or a
// mapping left behind) goes to standard error after "simulated device: ", and the process exits
// with status 3 instead of its own. The program against the simulated device asks for this;
// test programs, which check complaints case by case, do not.
void exit_on_complaints();
// Replaces the simulator with a fresh one (tests call this before each case).
Simulator& reset(Config config = {});

}  // namespace testing_support::sim
