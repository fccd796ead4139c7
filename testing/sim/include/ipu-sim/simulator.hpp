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
};

// Parses the TARVEX_SIM syntax: items separated by commas, semicolons or white space:
//   open-error=E  map-error=E  host-map-error=E       (E: a number or ENOENT, ENODEV, ...)
//   ioctl-error=REQUEST:NTH:E                         (the NTH call of REQUEST fails)
//   register=OFFSET:VALUE                             (an initial register value)
//   mailbox-reply=WORD0  tdi-status=STATUS[:NTH]
//   mark-never-acknowledged  credits-never-consumed  autoloader-busy  context-never-stops
// Throws std::invalid_argument naming the bad item.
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
  // Read, Write
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  // Sleep
  std::uint32_t microseconds = 0;
};

// One line per event, e.g. "write 0x302c 0x1", "ioctl 0xed22 0", "map bar 0x80000".
std::string describe(const Event& event);

struct SimContext {
  std::uint32_t state = 0;  // 0 inactive, 1 running, 2 or 3 stopped
  std::array<std::uint32_t, 16> m{};
  std::uint32_t program_counter = 0;
  std::uint32_t worker_status = 0;
  std::optional<nanoseconds> stops_at;  // a requested stop still under way
};

// One tile's debug window and the state behind it. The instructions are modelled with M
// register 0 as the scratch value: the address step loads debug data into it, the load step
// replaces it with the memory word, the program counter and worker status steps load those, and
// "put debug data m" copies an M register into debug data.
struct SimTile {
  std::array<std::uint32_t, 16> registers{};  // as last written; 0 and 8 are computed on reads
  std::array<SimContext, 16> contexts{};
  std::map<std::uint32_t, std::uint32_t> memory;  // word address -> word; absent words read 0
  std::uint32_t status = 0;                       // TDI status once not busy
  nanoseconds busy_until{0};
  bool stuck = false;                                              // busy for ever
  std::vector<std::pair<std::uint32_t, std::uint32_t>> executed;  // (context, instruction)
};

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
  // Sets a register to `value` once `after` has passed.
  void schedule(nanoseconds after, std::uint32_t offset, std::uint32_t value);
  // Clears `bits` of a register once `after` has passed.
  void schedule_clear(nanoseconds after, std::uint32_t offset, std::uint32_t bits);
  SimTile& tile(std::uint16_t physical_tile);

  // Device behaviour when the host writes a non-zero HSP mark into gs1 or credits into gs2.
  // The defaults acknowledge the mark (gs1 back to 0) and consume the credits (gs2 back to 0)
  // after their Timing unless a fault says otherwise; later scenarios replace them.
  std::function<void(Simulator&, std::uint32_t mark)> on_mark;
  std::function<void(Simulator&, std::uint32_t credits)> on_credit;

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

  // The trace, violations and leaks as text, as written to TARVEX_SIM_TRACE.
  std::string report() const;

 private:
  struct Mapping {
    std::size_t length = 0;
    bool bar = false;
  };
  struct Pending {
    nanoseconds at;
    std::uint32_t offset;
    std::uint32_t clear;
    std::uint32_t set;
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

  Config config_;
  nanoseconds now_{1'000'000'000};
  std::vector<Event> events_;
  std::vector<std::string> violations_;
  std::map<int, std::string> descriptors_;
  int next_descriptor_ = 100;
  std::map<std::uintptr_t, Mapping> mappings_;
  std::vector<std::uint32_t> registers_;
  std::vector<Pending> pending_;
  std::map<std::uint16_t, SimTile> tiles_;
  std::map<std::uint32_t, AttachedBuffer> attached_;
  std::map<unsigned long, std::uint32_t> ioctl_counts_;
  std::uint32_t tdi_count_ = 0;
  bool ipu_attached_ = false;
  bool host_access_armed_ = false;
};

// The simulator the seam calls. Made on first use from the TARVEX_SIM environment variable;
// when TARVEX_SIM_TRACE names a file, the report is written there when the process ends.
Simulator& simulator();
// Replaces the simulator with a fresh one (tests call this before each case).
Simulator& reset(Config config = {});

}  // namespace testing_support::sim
