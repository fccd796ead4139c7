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
#include "ipu-sim/sim_tile.hpp"
#include "ipu-sim/tile_memory.hpp"

// A simulated IPU behind the driver's seam. Synchronous and deterministic: every register access
// and ioctl is a call into it, time is virtual (register accesses and sleeps advance it), and it
// records everything the driver does so tests can compare the exact sequence.
namespace testing_support::sim {

using std::chrono::nanoseconds;

// The nth call (from 1) of `request` fails: it returns `result` with errno set to `error`.
struct IoctlFault {
  unsigned long request = 0;
  std::uint32_t nth = 1;
  int error = 0;
  int result = -1;
};

// A tile debug instruction ends with `status` instead of running: an error code in bits 0 to 2,
// or the busy bit 0x8 for an instruction that never finishes. `nth` counts instructions from 1
// over all tiles; 0 means every instruction.
struct TdiFault {
  std::uint32_t nth = 0;
  std::uint32_t status = 0;
};

struct Faults {
  std::optional<int> open_error;
  std::optional<int> map_error;              // the configuration BAR mapping
  std::optional<int> host_buffer_map_error;  // anonymous mappings (host buffers)
  std::vector<IoctlFault> ioctls;
  bool mark_never_acknowledged = false;  // gs1 keeps every mark
  bool credits_never_consumed = false;   // gs2 keeps every credit
  std::optional<std::uint32_t> stall_mark;    // the Nth non-zero mark (from 1) is never answered
  std::optional<std::uint32_t> stall_credit;  // the Nth write of gs2 (from 1) is never consumed
  bool autoloader_stays_busy = false;    // 0x2068 keeps its busy bit
  std::optional<TdiFault> tdi;
  bool context_never_stops = false;             // a running context ignores its run/break bit
  std::optional<std::uint32_t> mailbox_reply;   // word 0 of every ICU mailbox reply
};

// How long the simulated device takes, in virtual time.
struct Timing {
  nanoseconds register_access{1'000};
  nanoseconds mark_acknowledge{200'000};
  nanoseconds credit_consume{200'000};
  nanoseconds autoloader{300'000};
  nanoseconds tdi_instruction{0};
  nanoseconds context_stop{0};
};

struct Config {
  Faults faults;
  Timing timing;
  std::map<std::uint32_t, std::uint32_t> registers;  // initial register values by offset
  long page_size = 4096;                              // what the system page size query returns
  std::vector<ScriptItem> script;                     // what the application does once released
};

// Parses the TARVEX_SIM syntax: items separated by commas, semicolons or white space:
//   open-error=E  map-error=E  host-map-error=E       (E: a number or ENOENT, ENODEV, ...)
//   ioctl-error=REQUEST:NTH:E                         (the NTH call of REQUEST fails)
//   register=OFFSET:VALUE                             (an initial register value)
//   mailbox-reply=WORD0  tdi-status=STATUS[:NTH]
//   mark-never-acknowledged  credits-never-consumed  autoloader-busy  context-never-stops
//   stall-mark=N  stall-credit=N                      (the Nth mark / credit is never answered)
//   page-size=BYTES
// and script items, each optionally followed by @release+MICROSECONDS or @credit:N:
//   tile-state=TILE:CONTEXT:STATE  tile-word=TILE:ADDRESS:VALUE
//   tile-regs=TILE:CONTEXT:PC:STATUS:M1:M15
//   page-write=INDEX:OFFSET:HEXBYTES  page-copy=FROM_INDEX:FROM_OFFSET:TO_INDEX:TO_OFFSET:LENGTH
// Numbers are decimal or 0x-hexadecimal. Throws std::invalid_argument naming the bad item.
Config parse_config(std::string_view text);

enum class SignalMask : std::uint8_t { None, Some, All };

struct Event {
  enum class Kind : std::uint8_t { Open, Close, Ioctl, Map, Unmap, Read, Write, Sleep, Fence };
  Kind kind = Kind::Read;
  int result = 0;  // the call's return value (Open, Close, Ioctl, Unmap; Map: 0 or -1)
  int error = 0;   // errno of a failed call
  // Open
  std::string path;
  int flags = 0;  // Open: open flags; Map: mapping flags
  SignalMask signals = SignalMask::None;
  // Ioctl
  unsigned long request = 0;
  std::uint64_t argument = 0;              // integer argument
  std::vector<std::uint8_t> argument_bytes;  // what an address argument points to (mailbox: the request)
  bool pointer_argument = false;
  // Map, Unmap
  bool bar = false;
  std::size_t length = 0;
  // Attach: where the memory lies, as the number of the mapping (from 1, in the order the
  // mappings were made) and the offset in it; mapping 0 when it lies in none.
  std::uint32_t attach_index = 0;
  std::uint32_t attach_size = 0;
  std::uint32_t attach_mapping = 0;
  std::uint64_t attach_mapping_offset = 0;
  // Read, Write
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  // Sleep
  std::uint32_t microseconds = 0;
};

// One line per event, e.g. "write 0x302c 0x1", "ioctl 0xed22 0", "map bar 0x80000".
// An attach shows the index, the size and the mapping the memory lies in, never a host address.
std::string describe(const Event& event);

struct AttachedBuffer {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};

class Simulator {
 public:
  explicit Simulator(Config config = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Faults& faults() { return config_.faults; }
  Timing& timing() { return config_.timing; }

  // What the driver did.
  const std::vector<Event>& events() const { return events_; }
  // The events of the given kinds (all when empty) as lines.
  std::vector<std::string> trace(std::initializer_list<Event::Kind> kinds = {}) const;
  // (offset, value) of every register write, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() const;
  void clear_trace() { events_.clear(); }
  // Protocol rules the driver broke, as sentences.
  const std::vector<std::string>& violations() const { return violations_; }
  std::size_t open_descriptors() const { return descriptors_.size(); }
  std::size_t live_mappings() const { return mappings_.size(); }
  const std::map<std::uint32_t, AttachedBuffer>& attached_buffers() const { return attached_; }
  // The host memory attached under `index`, as the device sees it (empty when none is).
  std::span<std::uint8_t> attached_memory(std::uint32_t index) const;
  bool ipu_attached() const { return ipu_attached_; }

  // Virtual time.
  nanoseconds now() const { return now_; }
  void advance(nanoseconds duration);

  // Register state without side effects and without tracing.
  std::uint32_t peek(std::uint32_t offset);
  void poke(std::uint32_t offset, std::uint32_t value);
  // Runs `action` once `delay` has passed (at once when it is 0): the device's own work, which
  // may change registers, tile contexts, tile memory or attached host memory.
  void after(nanoseconds delay, ActionQueue::Action action);
  SimTile& tile(std::uint16_t physical_tile);
  // The memory of a tile, addresses 0x4c000 to 0xe8000; all zero for a tile nothing wrote.
  std::span<const std::uint8_t> tile_memory(std::uint16_t physical_tile) const;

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

  // The text written to TARVEX_SIM_TRACE, the same on every run (no host addresses):
  // - one line per event; runs of an identical read or sleep line, or of an identical
  //   read-then-sleep pair, fold into "N times: LINE" or "N times: READ; SLEEP";
  // - "bootloader bytes=L tiles=N", one "loaded tile T frames=F sha256=H" per loaded tile in
  //   load order, "final mark M" (or "final mark none"), "released" (or "not released"),
  //   "attached at exit: index=I size=0xS mapping=N+0xOFFSET, ..." (or "none");
  // - "violation: TEXT" lines, then "leaked descriptors: N" and "leaked mappings: N".
  std::string report() const;

 private:
  struct Mapping {
    std::size_t length = 0;
    bool bar = false;
    std::uint32_t number = 0;  // from 1, in the order mappings were made
  };

  void violation(std::string text);
  void apply_due();
  std::optional<std::uint32_t> register_offset(const volatile std::uint32_t* address);
  std::uint32_t read_register(std::uint32_t offset);
  void write_register(std::uint32_t offset, std::uint32_t value);
  std::uint32_t read_tile_register(std::uint16_t tile, std::uint32_t index);
  void write_tile_register(std::uint16_t tile, std::uint32_t index, std::uint32_t value);
  void execute(SimTile& tile, std::uint32_t instruction);
  void settle(SimTile& tile);
  int fail(Event& event, int error, int result = -1);
  std::optional<IoctlFault> ioctl_fault(unsigned long request);
  int handle_ioctl(Event& event, unsigned long request, std::uintptr_t argument);
  void attach(Event& event, const std::uint8_t* argument);
  void mark(std::uint32_t value);
  void credit(std::uint32_t previous);
  std::uint32_t read_plain(std::uint32_t offset) const;
  bool exchange_parked() const;
  std::span<std::uint8_t> tile_bytes(std::uint16_t physical_tile);
  std::string end_state() const;
  void describe_attach(Event& event) const;
  // The mapping (number, offset) that holds a host address; (0, 0) when none does.
  std::pair<std::uint32_t, std::uint64_t> locate(std::uint64_t address) const;

  Config config_;
  nanoseconds now_{1'000'000'000};
  std::vector<Event> events_;
  std::vector<std::string> violations_;
  std::map<int, std::string> descriptors_;
  int next_descriptor_ = 100;
  std::map<std::uintptr_t, Mapping> mappings_;
  std::vector<std::uint32_t> registers_;
  ActionQueue queue_;
  std::map<std::uint16_t, SimTile> tiles_;
  std::map<std::uint32_t, AttachedBuffer> attached_;
  std::map<unsigned long, std::uint32_t> ioctl_counts_;
  std::uint32_t tdi_count_ = 0;
  std::uint32_t mappings_made_ = 0;
  std::uint32_t marks_ = 0;    // non-zero writes of gs1
  std::uint32_t credits_ = 0;  // writes of gs2
  bool mark_pending_ = false;  // a mark not yet answered
  bool fenced_ = false;        // a fence since the last mark was answered
  bool ipu_attached_ = false;
  bool host_access_armed_ = false;
  AutoloaderModel autoloader_;
  BootModel boot_;
  ApplicationModel application_;
};

// The simulator the seam calls. Made when the program starts from the TARVEX_SIM environment
// variable (a bad value ends the process with status 70 naming the item); when
// TARVEX_SIM_TRACE names a file, the report is written there when the process ends.
Simulator& simulator();
// Replaces the simulator with a fresh one (tests call this before each case).
Simulator& reset(Config config = {});

}  // namespace testing_support::sim
