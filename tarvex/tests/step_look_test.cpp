/*
 * Runs each row of a table in a forked child whose standard output goes to /dev/null, with the
 * simulator reset to answer every wait at once plus the row's own settings. A row either sends
 * itself SIGTERM before its step, or leaves the simulator to raise the signal during the step. The
 * row's step runs inside `ended`, which turns the stop error into its message. The row then
 * reports how far the step got, from simulator event counts, live mappings, arena bytes or file
 * sizes, and the test compares that text with the expected outcome.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device_run_files.hpp"
#include "ipu-driver/device.hpp"
#include "ipu-driver/error.hpp"
#include "ipu-driver/handshake.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/host_session.hpp"
#include "ipu-driver/loader.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-driver/tile_debug.hpp"
#include "ipu-platform/files.hpp"
#include "ipu-sim/simulator.hpp"
#include "tarvex/device_preamble.hpp"
#include "tarvex/diagnostic.hpp"
#include "tarvex/procedures.hpp"
#include "testing/quiet_logs.hpp"

// Every step of a device run that may go on for long looks for a termination signal itself, not
// only through the device waits around it: here the device answers every mark, credit and
// autoloader step at once, so that no wait ever polls, and a signal is pending before the step
// (or raised by the device part-way through it). Each row says where the run stopped and how far
// the step had got; without the step's own look the step runs to its end.
namespace device_run_test {
namespace {

namespace sim = testing_support::sim;
namespace driver = ipu::driver;
using driver::Device;
using ipu::package::Application;
using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostPage;
using ipu::package::HostSlice;
using ipu::platform::OpenWait;
using ipu::platform::StopLooks;

// kTwoPieces is 40 MiB, so a step that looks between pieces stops after its first 32 MiB piece;
// the rows print this as "32 of 40 MiB".
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Two pieces of a byte-moving step: 32 MiB, then 8.
constexpr std::size_t kTwoPieces = 40 * kMiB;

// Sent to this process before the step starts. The simulator answers at once and no wait ever
// polls, so only the step's own look can find the signal.
void send_termination() { ::kill(::getpid(), SIGTERM); }

// The message of the error that `step` ended with, or "went on" when it returned.
std::string ended(const std::function<void()>& step) {
  // Only ipu::platform::Error is caught and turned into its message; any other exception leaves
  // `ended` and the row's lambda.
  try {
    step();
  } catch (const ipu::platform::Error& error) {
    return error.message();
  }
  return "went on";
}

// Each row opens its own device inside the forked child, after sim::reset, so events and mappings
// counted afterwards belong to that row alone.
Device opened() { return Device::open("/dev/ipu0"); }

// The host's writes of `offset`, and its reads, as the device saw them.
std::size_t events_at(sim::Event::Kind kind, std::uint32_t offset) {
  // Counts over every event recorded since the reset; for example, the replay row counts writes at
  // 0x4000 to learn how many of its 600 writes happened.
  const auto& events = sim::simulator().events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const sim::Event& event) {
    return event.kind == kind && event.offset == offset;
  }));
}

// Counts attach-host-buffer ioctls; the loader and session rows use this to show that the stop
// came before any page was attached.
std::size_t attach_requests() {
  const auto& events = sim::simulator().events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const sim::Event& event) {
    return event.kind == sim::Event::Kind::Ioctl && event.request == driver::request::kAttachHostBuffer;
  }));
}

// The tiles whose context states the host read.
std::size_t tiles_read() {
  // A set, so a tile whose context state is read more than once counts once.
  std::set<std::uint32_t> tiles;
  for (const sim::Event& event : sim::simulator().events()) {
    // Reads below the tile debug window are skipped before the subtraction, which would otherwise
    // wrap the unsigned offset.
    if (event.kind != sim::Event::Kind::Read || event.offset < driver::reg::kTileDebugWindow) continue;
    const std::uint32_t relative = event.offset - driver::reg::kTileDebugWindow;
    // Each tile takes 0x40 bytes of the window and each register 4 bytes; a read at window +
    // 3*0x40 + 4*kContextState adds tile 3.
    if (relative % 0x40 == 4 * driver::tile_reg::kContextState) tiles.insert(relative / 0x40);
  }
  return tiles.size();
}

std::string configuration_image(std::uint32_t writes, std::uint32_t offset) {
  // The explicit length 8 keeps the trailing NUL of the header, which the char-pointer constructor
  // alone would drop.
  std::string image("IPUCFG1\0", 8);
  // Appends a word low byte first; 600 writes make 8 + 4 + 600*8 = 4812 bytes: the header, the
  // count, then an (offset, value) pair per write.
  const auto put = [&](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) image.push_back(static_cast<char>(word >> shift));
  };
  put(writes);
  for (std::uint32_t k = 0; k < writes; ++k) {
    put(offset);
    put(k);
  }
  return image;
}

// One host page of `size` bytes at arena offset 0 and call "c" of no phases through it.
struct OnePageCall {
  driver::HostPageMap pages;
  HostCall call;
  std::vector<std::uint8_t> arena;
};

// Page 1 covers bytes 0 to kTwoPieces of a zeroed arena, so counting a byte value in the arena
// afterwards shows how far a step filled it; a size of 0 leaves that slice list empty.
OnePageCall one_page_call(std::size_t input, std::size_t output) {
  OnePageCall c{{{1, driver::HostPageRange{0, kTwoPieces}}}, HostCall{"c", 1, 0, {}, {}}, {}};
  if (input != 0) c.call.inputs = {HostSlice{1, 0, 0, input}};
  if (output != 0) c.call.outputs = {HostSlice{1, 0, 0, output}};
  c.arena.assign(kTwoPieces, 0);
  return c;
}

std::size_t bytes_equal(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), value));
}

// Integer division rounds down, so 33554432 of 41943040 bytes prints as "32 of 40 MiB".
std::string mib_of(std::size_t bytes, std::size_t whole) {
  return fmt::format("{} of {} MiB", bytes / kMiB, whole / kMiB);
}

// Three pages of 4 KiB attached 1, 2, 3; three calls of no phases, each returning 4 bytes.
HostExchange three_page_exchange() {
  HostExchange host;
  host.startup_mark = 2;
  host.command_page = 1;
  // Every call returns its 4 bytes in page 2 at offset 0, and page 1 is the command page.
  host.pages = {HostPage{1, 4096}, HostPage{2, 4096}, HostPage{3, 4096}};
  host.attach_order = {1, 2, 3};
  for (const char* name : {"c1", "c2", "c3"}) host.calls.push_back(HostCall{name, 1, 0, {}, {HostSlice{2, 0, 0, 4}}});
  return host;
}

struct StepRow {
  std::string name;
  // Appended after "answer-at-once " when the simulator is reset; rows that leave it empty rely on
  // send_termination instead.
  std::string sim;  // TARVEX_SIM beyond answer-at-once: where the device raises the signal, if it does
  std::function<std::string()> run;  // the step; what it ended with and how far it got
  std::string outcome;
};

TEST(StepLookTest, EachStepLooksBeforeItGoesOn) {
  // host_files serves only the host-run row, and big_file, 40 MiB of 'b', only the input-file row;
  // both are made once, outside the forked children.
  Application host_app = one_batch_application();
  host_app.host_exchange = three_page_exchange();
  const RunFiles host_files(host_app);
  const TempDir dir;
  const std::string big_file = (dir / "big").string();
  testing_support::write_file(big_file, std::string(kTwoPieces, 'b'));

  const StepRow rows[] = {
      {"configuration replay: one look every 256 writes, not only before the first",
       "raise=SIGTERM@write:0x4000:300",
       [] {
         // The signal is raised part-way through the 600 writes, and with a look every 256 writes
         // the run stops at the next multiple, 512.
         const Device device = opened();
         const std::string image = configuration_image(600, 0x4000);
         const std::string end = ended([&] {
           device.replay_configuration(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
         });
         return fmt::format("{}; {} of 600 writes", end, events_at(sim::Event::Kind::Write, 0x4000));
       },
       "stopped by SIGTERM; 512 of 600 writes"},
      {"package configuration writes: one look every 256 writes", "raise=SIGTERM@write:0x4004:300",
       [] {
         const Device device = opened();
         Application app = one_batch_application();
         // The same 600 writes as the replay row, but they come from the package, and at offset
         // 0x4004 so they are counted apart.
         for (std::uint32_t k = 0; k < 600; ++k) app.device_config_writes.push_back({0x4004, k});
         const std::string end = ended([&] { tarvex::apply_device_config_writes(device, app); });
         return fmt::format("{}; {} of 600 writes", end, events_at(sim::Event::Kind::Write, 0x4004));
       },
       "stopped by SIGTERM; 512 of 600 writes"},
      {"loader: a look before each batch", "raise=SIGTERM@write:0x302c:1",
       [] {
         const Device device = opened();
         // The expected 64 of 192 tiles shows that the first batch finished and the look before
         // the next batch stopped the load.
         const driver::Loader loader(device, bootloader_elf());
         const std::string end = ended(
             [&] { loader.load(testing_support::loadable_application(std::vector<std::size_t>(192, 48), 3), 0); });
         return fmt::format("{}; {} of 192 tiles loaded", end, sim::simulator().loaded_tiles().size());
       },
       "stopped by SIGTERM; 64 of 192 tiles loaded"},
      {"loader: a look once its transport is populated", "",
       [] {
         const Device device = opened();
         const driver::Loader loader(device, bootloader_elf());
         // The signal is pending before load starts; the expected outcome requires that no attach
         // happened and that the transport's mappings were released when the error left load.
         send_termination();
         const std::string end = ended([&] { loader.load(one_batch_application(), 0); });
         // The configuration BAR stays mapped while the device is open.
         return fmt::format("{}; {} attached, {} mappings left", end, attach_requests(),
                            sim::simulator().live_mappings() - 1);
       },
       "stopped by SIGTERM; 0 attached, 0 mappings left"},
      {"host memory: a look after each piece populated", "",
       [] {
         send_termination();
         // Held in an optional so that a constructor which throws inside `ended` leaves nothing
         // behind; the count must then show no mapping of either piece still live.
         std::optional<driver::HostBuffer> memory;
         const std::string end = ended([&] { memory.emplace(kTwoPieces); });
         return fmt::format("{}; {} mappings left", end, sim::simulator().live_mappings());
       },
       "stopped by SIGTERM; 0 mappings left"},
      {"host session: a look once its arena is populated", "",
       [] {
         const Device device = opened();
         send_termination();
         std::optional<driver::HostSession> session;
         const std::string end = ended([&] { session.emplace(device, three_page_exchange()); });
         return fmt::format("{}; {} mappings left", end, sim::simulator().live_mappings() - 1);
       },
       "stopped by SIGTERM; 0 mappings left"},
      {"host session: a look before each page it attaches", "",
       [] {
         const Device device = opened();
         // Built before the signal is sent, so that only attach can see it.
         driver::HostSession session(device, three_page_exchange());
         send_termination();
         const std::string end = ended([&] { session.attach(); });
         return fmt::format("{}; {} of 3 pages attached", end, attach_requests());
       },
       "stopped by SIGTERM; 0 of 3 pages attached"},
      {"release: the last look before the application runs", "",
       [] {
         const Device device = opened();
         send_termination();
         const std::string end = ended([&] { driver::release_application(device); });
         // Writes to kGs1 are counted as marks; zero means release stopped before its first one.
         return fmt::format("{}; {} marks", end, events_at(sim::Event::Kind::Write, driver::reg::kGs1));
       },
       "stopped by SIGTERM; 0 marks"},
      {"run-diagnostic release: a look before the credits it preloads", "",
       [] {
         const Device device = opened();
         send_termination();
         const std::string end =
             ended([&] { tarvex::release_diagnostic(device, ipu::package::EntryPoint{"main", 1, 5}, {}); });
         return fmt::format("{}; {} credit writes", end, events_at(sim::Event::Kind::Write, driver::reg::kGs2));
       },
       "stopped by SIGTERM; 0 credit writes"},
      // The session's start credit is the run's first write of 0x3030.
      {"host-run: a look before each call", "raise=SIGTERM@write:0x3030:1",
       [&] {
         // Each call's answer goes to its own output file, so a file that exists afterwards counts
         // as an answered call.
         tarvex::HostRun command;
         command.package = host_files.package;
         command.bootloader = host_files.bootloader;
         command.configuration = host_files.configuration;
         for (const char* name : {"c1", "c2", "c3"}) {
           command.output.emplace_back(name, host_files.path(name));
           command.calls.emplace_back(name);
         }
         const std::string end = ended([&] { tarvex::run(command); });
         std::size_t written = 0;
         for (const char* name : {"c1", "c2", "c3"}) written += std::filesystem::exists(host_files.path(name)) ? 1 : 0;
         return fmt::format("{}; {} of 3 calls answered", end, written);
       },
       "stopped by SIGTERM; 0 of 3 calls answered"},
      {"run-diagnostic: a look before each result word", "tile-state=5:0:3",
       [] {
         const Device device = opened();
         // Three 4-byte result words, all on tile 5; the row counts reads of that tile's debug
         // data register.
         const ipu::package::Binding binding{
             "result", "u32", {3}, {{5, 0x60000, 0, 4}, {5, 0x60004, 4, 4}, {5, 0x60008, 8, 4}}};
         const std::vector<std::uint64_t> slices{0, 1, 2};
         send_termination();
         const std::string end = ended([&] { tarvex::print_diagnostic_results(device, binding, slices); });
         return fmt::format(
             "{}; {} of 3 words read", end,
             events_at(sim::Event::Kind::Read, driver::tile_debug_offset(5, driver::tile_reg::kDebugData)));
       },
       "stopped by SIGTERM; 0 of 3 words read"},
      {"run-diagnostic time-out: a look before each tile's context states", "",
       [] {
         const Device device = opened();
         send_termination();
         // The expected 64 tiles is the tile count of one_batch_application, and zero of them may
         // have had their context states read.
         const std::string end = ended([&] { tarvex::count_context_states(device, one_batch_application()); });
         return fmt::format("{}; {} of 64 tiles read", end, tiles_read());
       },
       "stopped by SIGTERM; 0 of 64 tiles read"},
      {"host call: its input copied in pieces", "",
       [] {
         OnePageCall c = one_page_call(kTwoPieces, 0);
         const std::vector<std::uint8_t> input(kTwoPieces, 0x11);
         send_termination();
         // Copies 40 MiB of 0x11; the arena holding exactly 32 MiB of 0x11 shows the look came
         // after the first piece and not before it.
         const std::string end = ended([&] { driver::copy_input(c.arena, c.pages, c.call, input); });
         return fmt::format("{}; {} copied", end, mib_of(bytes_equal(c.arena, 0x11), kTwoPieces));
       },
       "stopped by SIGTERM; 32 of 40 MiB copied"},
      {"host call: its outputs poisoned in pieces", "",
       [] {
         OnePageCall c = one_page_call(0, kTwoPieces);
         send_termination();
         // Poisoning writes 0xa5 over the output slice, counted the same way as the copied input.
         const std::string end = ended([&] { driver::poison_output(c.arena, c.pages, c.call); });
         return fmt::format("{}; {} poisoned", end, mib_of(bytes_equal(c.arena, 0xa5), kTwoPieces));
       },
       "stopped by SIGTERM; 32 of 40 MiB poisoned"},
      {"host call: its outputs gathered in pieces", "",
       [] {
         const OnePageCall c = one_page_call(0, kTwoPieces);
         send_termination();
         std::vector<std::uint8_t> output;
         // When copy_output throws, the assignment never runs, so `output` stays empty and the row
         // reports 0 MiB whatever was gathered before the stop.
         const std::string end = ended([&] { output = driver::copy_output(c.arena, c.pages, c.call); });
         return fmt::format("{}; {} gathered", end, mib_of(output.size(), kTwoPieces));
       },
       "stopped by SIGTERM; 0 of 40 MiB gathered"},
      {"device run input file: read in pieces", "",
       [&] {
         std::vector<std::uint8_t> bytes;
         send_termination();
         const std::string end = ended([&] {
           // With StopLooks::kBetweenPieces the buffer keeps the first 32 MiB piece when the look
           // stops the read.
           ipu::platform::read_file_into(big_file, bytes, ipu::platform::kWholeFile, OpenWait::kNoWait,
                                         StopLooks::kBetweenPieces);
         });
         return fmt::format("{}; {} read", end, mib_of(bytes.size(), kTwoPieces));
       },
       "stopped by SIGTERM; 32 of 40 MiB read"},
      {"device run output file: written in pieces", "",
       [&] {
         const std::string out = (dir / "out").string();
         const std::vector<std::uint8_t> bytes(kTwoPieces, 0x0f);
         send_termination();
         // The file is left on disk with its first 32 MiB, and the error message names it as
         // incomplete.
         const std::string end =
             ended([&] { ipu::platform::write_file(out, bytes, OpenWait::kNoWait, StopLooks::kBetweenPieces); });
         return fmt::format("{}; {} written", end, mib_of(std::filesystem::file_size(out), kTwoPieces));
       },
       fmt::format("stopped by SIGTERM while writing {}, which is left incomplete; 32 of 40 MiB written",
                   (dir / "out").string())},
  };
  // Each row runs in its own forked child, so its SIGTERM, blocked signals and simulator state
  // never reach the test process or the next row; 30 s is the child's limit.
  for (const StepRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = testing_support::run_forked(
        [&] {
          testing_support::quiet_logs();
          // Result lines of a step that ran on would only clutter the test's output.
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          ::dup2(null, STDOUT_FILENO);
          // Resets the simulator inside the child before the row's step, so that counts begin at
          // zero.
          sim::reset(sim::parse_config("answer-at-once " + row.sim));
          driver::block_device_interrupt_signals();
          return row.run();
        },
        std::chrono::seconds(30));
    // An empty outcome means the child produced no text, shown by the message.
    EXPECT_EQ(outcome, row.outcome) << "(nothing: the case failed or ran past its 30 s)";
  }
}

}  // namespace
}  // namespace device_run_test
