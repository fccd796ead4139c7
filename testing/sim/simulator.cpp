/*
 * Simulates the device behind the driver's seam. Opens, maps, ioctls, register loads and stores,
 * sleeps and fences arrive here; they advance a simulated clock, are recorded as events, and are
 * passed to the kernel_, window_, autoloader_, boot_ and application_ members. Device-side effects
 * such as mark acknowledgements and credit consumption go on an action queue and run once the
 * clock reaches them. Rule breaks are gathered as violations, and at the end, open host waits,
 * leaked descriptors and leaked mappings become complaints and part of the report.
 */
#include "ipu-sim/simulator.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-driver/tile_debug.hpp"
#include "ipu-platform/termination.hpp"

namespace testing_support::sim {

namespace driver = ipu::driver;
namespace reg = driver::reg;

namespace {

// Bit of the autoloader register that read_plain replaces with the model's busy state while the
// autoloader is engaged.
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::size_t kExchangeBuffers = 16;
// Instances below this are primary and the rest, up to kExchangeBuffers, are secondary;
// exchange_buffer maps each instance to its control register offset.
constexpr std::size_t kPrimaryExchangeBuffers = 8;
// Value that every secondary exchange buffer must hold for exchange_parked to report true.
constexpr std::uint32_t kExchangeBufferParked = 0x7fffffa;
// The normal control values of exchange buffers 0 to 7 and 8 to 15.
constexpr std::uint32_t kPrimaryExchangeControl = 0x2;
constexpr std::uint32_t kSecondaryExchangeControl = 0x20820a;
constexpr std::uint32_t kLowHalf = 0xffff;  // what the host's waits compare of 0x302c and 0x3030
// How long the device may take for what the host waits on: a host must wait at least this long.
constexpr nanoseconds kCreditAnswerLimit = std::chrono::seconds(10);
constexpr nanoseconds kMarkAnswerLimit = std::chrono::seconds(10);
// Shorter than the others, and measured per step, because each new step restarts the autoloader's
// watch.
constexpr nanoseconds kAutoloaderStepLimit = std::chrono::seconds(2);
constexpr nanoseconds kCompletionLimit = std::chrono::seconds(10);
constexpr std::uint32_t kCompletedState = 3;  // of context 0 of the completion tile

// Also the key that end_violations uses to find a credit's wait among the unfinished ones, so both
// must format the name the same way.
std::string credit_name(std::uint32_t number) { return fmt::format("credit {}", number); }

// The control register of exchange buffer `instance`.
std::uint32_t exchange_buffer(std::size_t instance) {
  const auto i = static_cast<std::uint32_t>(instance);
  // Primaries are 0x400 apart from 0x5404 and secondaries from 0x1b804; for example, instance 3
  // gives 0x5404 + 0xc00 = 0x6004, and instance 9 gives 0x1b804 + 0x400 = 0x1bc04.
  return i < kPrimaryExchangeBuffers ? 0x5404 + 0x400 * i : 0x1b804 + 0x400 * (i - kPrimaryExchangeBuffers);
}

// A device holds the normal control value in each exchange buffer until something changes it.
void operational_exchange_buffers(std::vector<std::uint32_t>& registers) {
  for (std::size_t i = 0; i < kExchangeBuffers; ++i)
    registers[exchange_buffer(i) / 4] =
        i < kPrimaryExchangeBuffers ? kPrimaryExchangeControl : kSecondaryExchangeControl;
}

// Adds the real time of its own life to a total.
class WorkTimer {
 public:
  // Uses the steady clock, so the total is host time spent in the model and is independent of the
  // simulated clock now_.
  explicit WorkTimer(std::chrono::nanoseconds& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  // The time is added even when the scope is left by an exception.
  ~WorkTimer() { total_ += std::chrono::steady_clock::now() - start_; }
  WorkTimer(const WorkTimer&) = delete;
  WorkTimer& operator=(const WorkTimer&) = delete;

 private:
  std::chrono::nanoseconds& total_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Every model reports rule breaks through violation, and kernel_ also records events. application_
// reaches tiles, attached memory, posted writes and the action queue only through these callbacks,
// so all of them act on this simulator's state.
Simulator::Simulator(Config config)
    : config_(std::move(config)),
      registers_(driver::kConfigBarSize / 4, 0),
      kernel_(
          config_, [this](std::string text) { violation(std::move(text)); },
          [this](Event event) { record(std::move(event)); }),
      window_(config_, [this](std::string text) { violation(std::move(text)); }),
      autoloader_([this](std::string text) { violation(std::move(text)); }),
      boot_([this](std::string text) { violation(std::move(text)); },
            [this](std::uint16_t physical_tile) { return tile_bytes(physical_tile); }),
      application_(config_.script,
                   ApplicationTarget{[this](std::uint16_t physical_tile) -> SimTile& { return tile(physical_tile); },
                                     [this](std::uint32_t index) { return attached_memory(index); },
                                     [this](std::uint8_t* at, std::span<const std::uint8_t> bytes) {
                                       posted_.post(at, bytes);
                                     },
                                     [this](const std::uint8_t* from, std::size_t length) {
                                       return posted_.read(from, length);
                                     },
                                     [this](nanoseconds delay, std::function<void()> action) {
                                       after(delay, std::move(action));
                                     },
                                     [this](std::string text) { violation(std::move(text)); }}) {
  // The normal exchange values go in first, so that a configured register can overwrite them.
  operational_exchange_buffers(registers_);
  for (const auto& [offset, value] : config_.registers) {
    // Misaligned offsets and offsets in the tile debug window are skipped without notice, because
    // they are not plain registers.
    if (offset % 4 == 0 && offset < reg::kTileDebugWindow) registers_[offset / 4] = value;
  }
  // Started last, once the registers hold their starting values.
  application_.start();
}

void Simulator::violation(std::string text) {
  // Only the first kListedViolations texts are kept; the rest are only counted, and complaints
  // reports that count as a single line.
  if (violations_.size() < kListedViolations) {
    violations_.push_back(std::move(text));
  } else {
    ++unlisted_violations_;
  }
}

void Simulator::record(Event event) {
  // Stamped with simulated time. A streamed trace receives every event, but events_ keeps them
  // only when keep_calls is set, so trace, writes and report see no calls otherwise.
  event.at = now_;
  if (streamed_) streamed_->add(describe(event));
  if (config_.keep_calls) events_.push_back(std::move(event));
}

void Simulator::finish_trace() {
  if (streamed_) streamed_->finish();
}

std::vector<std::string> Simulator::trace(std::initializer_list<Event::Kind> kinds) const {
  std::vector<std::string> lines;
  for (const Event& event : events_) {
    // An empty list selects every kind.
    if (kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end())
      lines.push_back(describe(event));
  }
  return lines;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Simulator::writes() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Event& event : events_) {
    if (event.kind == Event::Kind::Write) out.emplace_back(event.offset, event.value);
  }
  return out;
}

std::vector<std::string> Simulator::complaints() const {
  std::vector<std::string> out;
  for (const std::string& text : violations_) out.push_back("violation: " + text);
  if (unlisted_violations_ != 0) out.push_back(fmt::format("more violations: {}", unlisted_violations_));
  // end_violations is computed afresh on each call, so the complaints reflect the state at the
  // moment they are asked for.
  for (const std::string& text : end_violations()) out.push_back("violation: " + text);
  if (open_descriptors() != 0) out.push_back(fmt::format("leaked descriptors: {}", open_descriptors()));
  if (live_mappings() != 0) out.push_back(fmt::format("leaked mappings: {}", live_mappings()));
  return out;
}

std::vector<Unfinished> Simulator::unfinished() const {
  std::vector<Unfinished> out;
  // Each entry pairs a host wait that is still open with when it began and when it was last looked
  // at, and with the longest the device may take.
  if (const auto& credit = untaken_credit_)
    out.push_back({credit_name(credit->number), "not taken", HostWatch{credit->written, credit->last_seen},
                   kCreditAnswerLimit});
  // Credits carried over from before the release count only while the low half of kGs2 is still
  // nonzero.
  if (held_credits_ && (registers_[reg::kGs2 / 4] & kLowHalf) != 0)
    out.push_back({"credits held at the release", "not taken", *held_credits_, kCreditAnswerLimit});
  if (mark_watch_ && mark_pending_)
    out.push_back({fmt::format("mark {}", marks_), "not answered", *mark_watch_, kMarkAnswerLimit});
  // Uses busy(now_), so a step whose time has passed no longer counts, even if no read observed
  // it.
  if (autoloader_watch_ && autoloader_.busy(now_))
    out.push_back({fmt::format("autoloader step {}", autoloader_.steps()), "busy", *autoloader_watch_,
                   kAutoloaderStepLimit});
  // completion_watch_ is meaningful only once completion_tile_ is set.
  if (completion_tile_ && !completion_seen_)
    out.push_back({fmt::format("completion on tile {}", *completion_tile_), "not seen", completion_watch_,
                   kCompletionLimit});
  for (Unfinished& tile_wait : window_.unfinished(now_)) out.push_back(std::move(tile_wait));
  return out;
}

std::vector<std::string> Simulator::end_violations() const {
  std::vector<std::string> out;
  std::vector<Unfinished> waits = unfinished();
  // A credit cannot be taken while nothing runs, so this case is its own violation, and the
  // credit's generic wait is removed so that it is not reported twice.
  if (untaken_credit_ && !application_released_) {
    out.push_back(fmt::format("credit {} never taken: the application was never released", untaken_credit_->number));
    std::erase_if(waits, [&](const Unfinished& u) { return u.what == credit_name(untaken_credit_->number); });
  }
  // A termination signal ends every wait of the host at once.
  if (ipu::platform::pending_termination_signal() != 0) return out;
  for (std::string& line : early_stops(waits)) out.push_back(std::move(line));
  return out;
}

std::string Simulator::report() const {
  std::string out;
  // Builds the report in memory. With keep_calls off, events_ is empty, so only the end state and
  // the complaints appear.
  FoldedTrace lines([&out](std::string_view text) { out += text; });
  for (const Event& event : events_) lines.add(describe(event));
  lines.finish();
  out += end_state();
  for (const std::string& line : complaints()) out += line + "\n";
  return out;
}

std::string Simulator::end_state() const {
  std::string out = fmt::format("bootloader bytes={} tiles={}\n", bootloader().size(), bootloader_tiles());
  for (const LoadedTile& loaded : loaded_tiles())
    out += fmt::format("loaded tile {} frames={} sha256={}\n", loaded.tile, loaded.frames, loaded.sha256);
  out += final_mark() ? fmt::format("final mark {}\n", *final_mark()) : "final mark none\n";
  out += released() ? "released\n" : "not released\n";
  std::string attached;
  for (const auto& [index, buffer] : attached_buffers()) {
    // kernel_.locate turns the buffer's address into a mapping number and an offset, which
    // mapping_place then prints.
    const auto [number, offset] = kernel_.locate(buffer.address);
    attached += fmt::format("{}index={} size=0x{:x} {}", attached.empty() ? "" : ", ", index, buffer.size,
                            mapping_place(number, offset));
  }
  out += "attached at exit: " + (attached.empty() ? "none" : attached) + "\n";
  // What the host left to the device without waiting for it is no concern of the end.
  for (const std::string& line : watched_lines(unfinished())) out += line + "\n";
  // A pending termination signal is named, so that a reader knows the host's waits were cut short.
  if (const int signal = ipu::platform::pending_termination_signal(); signal != 0)
    out += fmt::format("host stopped by {}\n", ipu::platform::signal_name(signal));
  return out;
}

// ---- time and the device's own work ----

void Simulator::advance(nanoseconds duration) {
  // In this file, queued device actions become due only here, in after, and in peek.
  now_ += duration;
  apply_due();
}

void Simulator::apply_due() { queue_.run_due(now_); }

void Simulator::after(nanoseconds delay, ActionQueue::Action action) {
  // Also runs anything already due, so the device state catches up before the caller continues.
  queue_.at(now_ + delay, std::move(action));
  apply_due();
}

std::uint32_t Simulator::peek(std::uint32_t offset) {
  // Lets a test see registers after due actions have run, without advancing time or recording an
  // event.
  apply_due();
  return read_register(offset);
}

void Simulator::poke(std::uint32_t offset, std::uint32_t value) {
  // The tile debug window is modelled per tile, not as plain registers.
  if (offset % 4 != 0 || offset >= reg::kTileDebugWindow)
    throw std::invalid_argument(fmt::format("poke 0x{:x}: not a plain register", offset));
  // No event is recorded and no mark or credit logic runs; the value simply replaces what the
  // register held.
  registers_[offset / 4] = value;
}

// ---- the seam ----

int Simulator::open(const char* path, int flags) { return kernel_.open(path, flags); }

int Simulator::close(int fd) { return kernel_.close(fd); }

void* Simulator::map(std::size_t length, int protection, int flags, int fd, std::int64_t offset) {
  return kernel_.map(length, protection, flags, fd, offset);
}

int Simulator::unmap(void* address, std::size_t length) {
  // Writes the device posted into memory that is gone never land.
  posted_.drop(static_cast<const std::uint8_t*>(address), length);
  return kernel_.unmap(address, length);
}

int Simulator::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  // Only an attach made after the release takes the copying path; before it, fence and release
  // snapshot the pages.
  if (request != driver::request::kAttachHostBuffer || !application_released_)
    return kernel_.ioctl(fd, request, argument);
  // A page attached to a running application must keep what it holds when attached until the
  // host fences again. The copy is taken before the attach is recorded, so that a copy the
  // simulator cannot make leaves no attach behind.
  driver::AttachBufferData data;
  std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
  const auto* memory = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(data.address));
  std::vector<std::uint8_t> copy;
  // The copy is made only when kernel_ accepts the range as host memory. Otherwise an empty copy
  // is stored, and for a nonzero size first_change sees a size mismatch and never reports a
  // change.
  if (kernel_.host_memory(data.address, data.size)) copy.assign(memory, memory + data.size);
  const int result = kernel_.ioctl(fd, request, argument);
  // A failed attach stores nothing and leaves any earlier snapshot for this index in place.
  if (result == 0) pages_.take(data.index, memory, std::move(copy));
  return result;
}

void Simulator::sleep(std::uint32_t microseconds) {
  Event event;
  event.kind = Event::Kind::Sleep;
  event.microseconds = microseconds;
  // The real sleep is optional. Simulated time advances by the same amount either way, and before
  // the event is recorded, so the event carries the time at which the sleep ends.
  if (config_.timing.real_sleeps) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  advance(std::chrono::microseconds(microseconds));
  record(std::move(event));
  // Lets completion_look tell a poll (read the state, sleep, read it again) from a single read.
  slept_since_state_read_ = true;
}

void Simulator::fence() {
  Event event;
  event.kind = Event::Kind::Fence;
  record(std::move(event));
  // Cleared again when a mark is acknowledged, so each mark sees whether the host fenced since the
  // previous one.
  fenced_ = true;
  // Delivered before the pages are snapshotted, so the snapshots include the device's posted
  // writes.
  posted_.deliver();
  if (application_released_) {
    // After the release, a fence renews the snapshots that check_pages compares at each credit;
    // before it, the boot model is given the transport memory instead.
    take_pages();
  } else {
    const WorkTimer timer(model_work_);
    boot_.fence(attached_memory(kTransportIndex));
  }
}

long Simulator::page_size() {
  // A negative configured size is returned as is, with errno set to EINVAL.
  if (config_.page_size < 0) errno = EINVAL;
  return config_.page_size;
}

std::optional<std::uint64_t> Simulator::available_memory() const {
  // Host buffers are real memory here too, so the system's figure holds unless one is given.
  return config_.available_memory ? config_.available_memory : driver::system_available_memory();
}

std::uint32_t Simulator::load32(const volatile std::uint32_t* address) {
  const auto offset = kernel_.register_offset(address);
  // Addresses outside the register mapping read as zero and leave no event and no time behind.
  if (!offset) return 0;
  // Each access costs the configured register time before the value is read, so any action that
  // falls due lands first.
  advance(config_.timing.register_access);
  Event event;
  event.kind = Event::Kind::Read;
  event.offset = *offset;
  event.value = read_register(*offset);
  const std::uint32_t value = event.value;
  record(std::move(event));
  // look updates the host watches with the value the host actually saw.
  look(*offset, value);
  // While application_ waits on the host's watching, it is told, for each open wait the host has
  // looked at, how long ago that wait began.
  if (application_.awaits_watch()) {
    for (const Unfinished& undone : unfinished())
      if (undone.watch.last_seen) application_.host_watched(*undone.watch.last_seen - undone.watch.began);
  }
  return value;
}

void Simulator::store32(volatile std::uint32_t* address, std::uint32_t value) {
  const auto offset = kernel_.register_offset(address);
  // Stores outside the register mapping are dropped without an event.
  if (!offset) return;
  advance(config_.timing.register_access);
  Event event;
  event.kind = Event::Kind::Write;
  event.offset = *offset;
  event.value = value;
  record(std::move(event));
  write_register(*offset, value);
  // application_ hears of the write only after the register and the models have reacted to it.
  application_.host_wrote(*offset);
}

// ---- registers ----

std::uint32_t Simulator::read_register(std::uint32_t offset) {
  // Each tile has 0x40 bytes of window; for example, relative offset 0x94 is tile 2, register 5.
  if (offset >= reg::kTileDebugWindow) {
    const std::uint32_t relative = offset - reg::kTileDebugWindow;
    return window_.read(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4, now_);
  }
  return read_plain(offset);
}

std::uint32_t Simulator::read_plain(std::uint32_t offset) const {
  const std::uint32_t value = registers_[offset / 4];
  // While the autoloader is engaged, the busy bit comes from the model's timing rather than from
  // what was last stored; the other bits are read as stored.
  if (offset == reg::kAutoloader && autoloader_.engaged())
    return (value & ~kAutoloaderBusy) | (autoloader_.busy(now_) ? kAutoloaderBusy : 0);
  return value;
}

bool Simulator::primary_operational() const {
  for (std::size_t instance = 0; instance < kPrimaryExchangeBuffers; ++instance) {
    // Every primary buffer must hold its normal control value exactly.
    if (registers_[exchange_buffer(instance) / 4] != kPrimaryExchangeControl) return false;
  }
  return true;
}

bool Simulator::exchange_parked() const {
  for (std::size_t instance = kPrimaryExchangeBuffers; instance < kExchangeBuffers; ++instance) {
    if (registers_[exchange_buffer(instance) / 4] != kExchangeBufferParked) return false;
  }
  return true;
}

std::span<std::uint8_t> Simulator::tile_bytes(std::uint16_t physical_tile) {
  // A tile outside the window gives an empty span.
  if (physical_tile >= kWindowTiles) return {};
  return tile(physical_tile).memory.writable();
}

void Simulator::mark(std::uint32_t value) {
  // Marks are numbered from 1 in the order written; the stall_mark fault is matched against this
  // number.
  const std::uint32_t number = ++marks_;
  // The early mark is reported, but it is still processed in full.
  if (mark_pending_) violation(fmt::format("mark {} written while the previous mark is unacknowledged", value));
  // A snapshot of what the boot model needs in order to judge this mark.
  MarkContext context;
  context.transport = attached_memory(kTransportIndex);
  context.fenced = fenced_;
  // An autoloader that is still busy does not count as installed.
  context.bootloader_installed = autoloader_.installed() && !autoloader_.busy(now_);
  context.exchange_parked = exchange_parked();
  context.primary_operational = primary_operational();
  context.ccsr = registers_[reg::kCcsr / 4];
  const BootModel::MarkKind kind = [&] {
    // Time spent in the boot model is added to model_work_.
    const WorkTimer timer(model_work_);
    return boot_.mark(value, context);
  }();
  // Only a final mark checks the number of loaded tiles against the number the autoloader placed.
  if (kind == BootModel::MarkKind::Final && boot_.loaded().size() != autoloader_.tile_count())
    violation(fmt::format("{} tiles loaded, the autoloader placed the bootloader into {}", boot_.loaded().size(),
                          autoloader_.tile_count()));
  // A device that loaded nothing runs whatever it holds from its first mark 1.
  const bool nothing_loaded = kind == BootModel::MarkKind::Plain && value == 1 && !boot_.loading_began();
  // The nothing_loaded path releases only if the application has not already been released.
  if (kind == BootModel::MarkKind::Release || (nothing_loaded && !application_released_)) release();
  mark_pending_ = true;
  // The host's wait for the acknowledgement starts now, and look extends it while the host reads a
  // pending kGs1.
  mark_watch_ = HostWatch::from(now_);
  // Under these faults the mark stays pending for good, so its wait remains unfinished.
  if (config_.faults.mark_never_acknowledged || config_.faults.stall_mark == number) return;
  after(config_.timing.mark_acknowledge, [this] {
    {
      const WorkTimer timer(model_work_);
      boot_.acknowledge(attached_memory(kTransportIndex));
    }
    // Clearing kGs1 is the acknowledgement the host polls for.
    registers_[reg::kGs1 / 4] = 0;
    mark_pending_ = false;
    mark_watch_.reset();
    fenced_ = false;
  });
}

void Simulator::release() {
  // preload_exchange_ was captured at the autoloader's reset; any exchange buffer that has changed
  // since then is a violation.
  if (preload_exchange_) {
    for (std::size_t i = 0; i < preload_exchange_->size(); ++i) {
      const std::uint32_t now_holds = registers_[exchange_buffer(i) / 4];
      if (now_holds != (*preload_exchange_)[i])
        violation(fmt::format("exchange buffer {} holds 0x{:x} at the release, 0x{:x} before loading", i, now_holds,
                              (*preload_exchange_)[i]));
    }
  }
  application_released_ = true;
  released_at_ = now_;
  // Credits 0x3030 holds from before this run are the application's to take, as a credit is.
  if ((registers_[reg::kGs2 / 4] & kLowHalf) != 0 && waiting_credits_ == 0) held_credits_ = HostWatch::from(now_);
  // Pages are snapshotted first, so later credits compare against memory as it stood at the
  // release.
  take_pages();
  application_.release();
  // Credits written before the release are consumed together. For example, with credits_ at 5 and
  // 3 waiting, credits 3 to 5 are consumed.
  if (const std::uint32_t waiting = std::exchange(waiting_credits_, 0); waiting != 0)
    consume(credits_ - waiting + 1, credits_);
}

void Simulator::look(std::uint32_t offset, std::uint32_t value) {
  // The host's waits compare only the low half, so only that half makes a register pending.
  const bool pending = (value & kLowHalf) != 0;
  if (offset == reg::kGs2 && pending) {
    // Each read made while a wait is pending records when the host last looked.
    if (untaken_credit_) untaken_credit_->last_seen = now_;
    if (held_credits_) held_credits_->look(now_);
  } else if (offset == reg::kGs1 && pending && mark_watch_) {
    mark_watch_->look(now_);
  } else if (offset == reg::kAutoloader && autoloader_watch_ && autoloader_.busy(now_)) {
    autoloader_watch_->look(now_);
  } else if (offset >= reg::kTileDebugWindow) {
    const std::uint32_t relative = offset - reg::kTileDebugWindow;
    // Only reads of a tile's context state register can show completion.
    if ((relative % 0x40) / 4 == driver::tile_reg::kContextState)
      completion_look(static_cast<std::uint16_t>(relative / 0x40), value);
  }
}

void Simulator::completion_look(std::uint16_t physical_tile, std::uint32_t states) {
  // The same tile's states read again after a sleep: the host polls it.
  const bool polling = state_read_tile_ == physical_tile && slept_since_state_read_;
  state_read_tile_ = physical_tile;
  slept_since_state_read_ = false;
  // Before the release, or on a read that is not a poll, nothing is tracked except the last tile
  // read.
  if (!application_released_ || !polling) return;
  if (!completion_tile_) {
    // The first polled tile becomes the completion tile, and its wait is counted from the release;
    // polls of other tiles are then ignored.
    completion_tile_ = physical_tile;
    completion_watch_ = HostWatch::from(released_at_);
  }
  if (*completion_tile_ != physical_tile) return;
  // The low two bits are the state of context 0.
  if ((states & 3) == kCompletedState) {
    completion_seen_ = true;
  } else {
    completion_watch_.look(now_);
  }
}

void Simulator::credit(std::uint32_t previous) {
  held_credits_.reset();  // a credit replaces what 0x3030 held
  const std::uint32_t number = ++credits_;
  // Writing a credit while the previous one is still pending is a violation, but the new credit
  // still counts.
  if ((previous & kLowHalf) != 0) violation(fmt::format("credit written while 0x3030 holds 0x{:x}", previous));
  // Only the latest credit is tracked as untaken.
  untaken_credit_ = UntakenCredit{number, now_, std::nullopt};
  if (!application_released_) {
    // Nothing runs yet to take it: it waits for the release.
    ++waiting_credits_;
    return;
  }
  // Pages are checked before the credit is consumed, so a change made since the host's last fence
  // is reported against this credit number.
  check_pages(number);
  consume(number, number);
}

void Simulator::take_pages() {
  for (const auto& [index, buffer] : attached_buffers()) pages_.take(index, attached_memory(index));
}

void Simulator::check_pages(std::uint32_t credit_number) {
  for (const auto& [index, buffer] : attached_buffers()) {
    const std::span<std::uint8_t> memory = attached_memory(index);
    if (const auto at = pages_.first_change(index, memory)) {
      violation(fmt::format("credit {}: host page {} changed at offset 0x{:x} after the host's last fence",
                            credit_number, index, *at));
      // The page is snapshotted again, so the same change is reported once rather than at every
      // later credit.
      pages_.take(index, memory);
    }
  }
}

void Simulator::consume(std::uint32_t first, std::uint32_t last) {
  // Under this fault, credits stay untaken.
  if (config_.faults.credits_never_consumed) return;
  // One action for them all: a host may write a credit at every access before the release.
  after(config_.timing.credit_consume, [this, first, last] {
    // The counter is 64-bit so that the loop ends even when last is the largest 32-bit value.
    for (std::uint64_t next = first; next <= last; ++next) {
      const auto number = static_cast<std::uint32_t>(next);
      // A stalled credit is skipped; it stays untaken if no later credit in this batch is
      // consumed.
      if (config_.faults.stall_credit == number) continue;
      application_.credit_consumed(number);
      registers_[reg::kGs2 / 4] = 0;
      held_credits_.reset();
      // Consuming a credit also retires any older untaken credit.
      if (untaken_credit_ && untaken_credit_->number <= number) untaken_credit_.reset();
    }
  });
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
  if (offset >= reg::kTileDebugWindow) {
    const std::uint32_t relative = offset - reg::kTileDebugWindow;
    window_.write(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4, value, now_);
    return;
  }
  const std::uint32_t previous = registers_[offset / 4];
  // Only the first reset captures the exchange buffers, so the release compares against their
  // state before loading began.
  if (offset == reg::kAutoloader && value == 0 && !preload_exchange_) {
    // Loading begins with the autoloader's reset.
    preload_exchange_.emplace();
    for (std::size_t i = 0; i < preload_exchange_->size(); ++i)
      (*preload_exchange_)[i] = registers_[exchange_buffer(i) / 4];
  }
  registers_[offset / 4] = value;
  // Autoloader registers never reach the mark and credit switch below.
  if (AutoloaderModel::handles(offset)) {
    const std::uint32_t steps = autoloader_.steps();
    std::optional<nanoseconds> busy_for;
    // Under either fault, no busy time is passed to the model; stall_autoloader is matched against
    // the number of the step this write would start.
    if (!config_.faults.autoloader_stays_busy && config_.faults.stall_autoloader != steps + 1)
      busy_for = config_.timing.autoloader;
    autoloader_.write(offset, value, now_, busy_for);
    // A write that starts a new step restarts the host's wait for it.
    if (autoloader_.steps() != steps) autoloader_watch_ = HostWatch::from(now_);
    return;
  }
  switch (offset) {
    case reg::kGs1:
      // Writing zero to kGs1 is not a mark.
      if (value != 0) mark(value);
      break;
    case reg::kGs2:
      // Any write to kGs2 is a credit, whatever its value; previous is what the register held
      // before the write.
      credit(previous);
      break;
    case reg::kHostAccess:
      // Only the enable value arms host access; other values do nothing here.
      if (value == reg::kHostAccessEnable) kernel_.arm_host_access();
      break;
    default:
      break;
  }
}

}  // namespace testing_support::sim
