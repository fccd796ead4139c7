#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "ipu-sim/application_model.hpp"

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
  std::optional<std::uint32_t> stall_autoloader;  // the Nth autoloader step (from 1) keeps it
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
  // Each sleep of the host also takes its time in real time, so that a wait lasts on the clock
  // as long as on a device and a signal sent to the process meets it waiting.
  bool real_sleeps = false;
};

struct Config {
  Faults faults;
  Timing timing;
  std::map<std::uint32_t, std::uint32_t> registers;  // initial register values by offset
  long page_size = 4096;                              // what the system page size query returns
  std::optional<std::uint64_t> available_memory;      // what the available memory query returns;
                                                      // unset: the system's own figure
  std::vector<ScriptItem> script;                     // what the application does once released
  // Whether every call is kept as an event, for tests that look at the calls one by one (and at
  // each tile debug instruction). Not an item of TARVEX_SIM: the program keeps none, so that
  // its memory follows the device's state, not the length of the run.
  bool keep_calls = true;
};

// Parses the TARVEX_SIM syntax (testing/README.md describes every item): items separated by
// commas, semicolons or white space. Throws std::invalid_argument naming the bad item.
Config parse_config(std::string_view text);

}  // namespace testing_support::sim
