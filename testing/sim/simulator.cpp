#include "ipu-sim/simulator.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-driver/tile_debug.hpp"

namespace testing_support::sim {

namespace driver = ipu::driver;

namespace {

constexpr std::uint32_t tile_count = (driver::config_bar_size - driver::reg::tile_debug_window) / 0x40;
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kExchangeBufferHigh = 0x1b804;  // control register of exchange buffer 8
constexpr std::uint32_t kExchangeBufferParked = 0x7fffffa;

SignalMask current_signal_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  int blocked = 0;
  int blockable = 0;
  for (int signal = 1; signal < 32; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ++blockable;
    if (sigismember(&mask, signal) == 1) ++blocked;
  }
  return blocked == 0 ? SignalMask::None : blocked == blockable ? SignalMask::All : SignalMask::Some;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
  return out + "]";
}

std::string outcome(const Event& event) {
  if (event.result == 0) return {};
  return fmt::format(" -> {} (errno {})", event.result, event.error);
}

std::string mapping_place(std::uint32_t number, std::uint64_t offset) {
  if (number == 0) return "mapping=none";
  return fmt::format("mapping={}+0x{:x}", number, offset);
}

bool is_read_or_sleep(const std::string& line) { return line.starts_with("read ") || line.starts_with("sleep "); }

// Folds runs of identical read or sleep lines, and of identical read-then-sleep pairs (a
// polling wait), into one line with a count; every other line stays as it is.
std::string fold(const std::vector<std::string>& lines) {
  std::string out;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::string& line = lines[at];
    if (!is_read_or_sleep(line)) {
      out += line + "\n";
      ++at;
      continue;
    }
    std::size_t width = 1;
    if (line.starts_with("read ") && at + 1 < lines.size() && lines[at + 1].starts_with("sleep ")) width = 2;
    std::size_t repeats = 1;
    while (at + (repeats + 1) * width <= lines.size() &&
           std::equal(lines.begin() + static_cast<std::ptrdiff_t>(at),
                      lines.begin() + static_cast<std::ptrdiff_t>(at + width),
                      lines.begin() + static_cast<std::ptrdiff_t>(at + repeats * width)))
      ++repeats;
    if (repeats == 1) {
      out += line + "\n";
      ++at;
      continue;
    }
    out += fmt::format("{} times: {}{}\n", repeats, line, width == 2 ? "; " + lines[at + 1] : "");
    at += repeats * width;
  }
  return out;
}

bool is_stopped(std::uint32_t state) { return state == 2 || state == 3; }

Event make_event(Event::Kind kind) {
  Event event;
  event.kind = kind;
  return event;
}

}  // namespace

std::string describe(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Open: {
      constexpr std::string_view masks[] = {"none", "some", "all"};
      return fmt::format("open {} flags=0x{:x} blocked={}{}", event.path, event.flags,
                         masks[static_cast<int>(event.signals)], outcome(event));
    }
    case Event::Kind::Close:
      return "close" + outcome(event);
    case Event::Kind::Ioctl:
      if (event.request == driver::request::attach_host_buffer && event.pointer_argument)
        return fmt::format("ioctl 0x{:x} index={} size=0x{:x} {}{}", event.request, event.attach_index,
                           event.attach_size, mapping_place(event.attach_mapping, event.attach_mapping_offset),
                           outcome(event));
      if (event.pointer_argument)
        return fmt::format("ioctl 0x{:x} {}{}", event.request, hex_bytes(event.argument_bytes), outcome(event));
      return fmt::format("ioctl 0x{:x} {}{}", event.request, event.argument, outcome(event));
    case Event::Kind::Map:
      return fmt::format("map {} 0x{:x}{}", event.bar ? "bar" : "host", event.length, outcome(event));
    case Event::Kind::Unmap:
      return fmt::format("unmap {} 0x{:x}{}", event.bar ? "bar" : "host", event.length, outcome(event));
    case Event::Kind::Read:
      return fmt::format("read 0x{:x} = 0x{:x}", event.offset, event.value);
    case Event::Kind::Write:
      return fmt::format("write 0x{:x} 0x{:x}", event.offset, event.value);
    case Event::Kind::Sleep:
      return fmt::format("sleep {}", event.microseconds);
    case Event::Kind::Fence:
      return "fence";
  }
  return {};
}

Simulator::Simulator(Config config)
    : config_(std::move(config)),
      registers_(driver::config_bar_size / 4, 0),
      autoloader_([this](std::string text) { violation(std::move(text)); }),
      boot_([this](std::string text) { violation(std::move(text)); },
            [this](std::uint16_t physical_tile) { return tile_bytes(physical_tile); }),
      application_(config_.script,
                   ApplicationTarget{[this](std::uint16_t physical_tile) -> SimTile& { return tiles_[physical_tile]; },
                                     [this](std::uint32_t index) { return attached_memory(index); },
                                     [this](nanoseconds delay, std::function<void()> action) {
                                       after(delay, std::move(action));
                                     },
                                     [this](std::string text) { violation(std::move(text)); }}) {
  for (const auto& [offset, value] : config_.registers) {
    if (offset % 4 == 0 && offset < driver::reg::tile_debug_window) registers_[offset / 4] = value;
  }
  application_.start();
}

Simulator::~Simulator() {
  // Memory the driver leaked is given back so the test process stays clean; the leak itself
  // is visible through live_mappings().
  for (const auto& [address, mapping] : mappings_) ::munmap(reinterpret_cast<void*>(address), mapping.length);
}

void Simulator::violation(std::string text) { violations_.push_back(std::move(text)); }

std::vector<std::string> Simulator::trace(std::initializer_list<Event::Kind> kinds) const {
  std::vector<std::string> lines;
  for (const Event& event : events_) {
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

std::string Simulator::report() const {
  std::vector<std::string> lines;
  lines.reserve(events_.size());
  for (const Event& event : events_) lines.push_back(describe(event));
  std::string out = fold(lines) + end_state();
  for (const std::string& text : violations_) out += "violation: " + text + "\n";
  if (!descriptors_.empty()) out += fmt::format("leaked descriptors: {}\n", descriptors_.size());
  if (!mappings_.empty()) out += fmt::format("leaked mappings: {}\n", mappings_.size());
  return out;
}

std::string Simulator::end_state() const {
  std::string out = fmt::format("bootloader bytes={} tiles={}\n", bootloader().size(), bootloader_tiles());
  for (const LoadedTile& loaded : loaded_tiles())
    out += fmt::format("loaded tile {} frames={} sha256={}\n", loaded.tile, loaded.frames, loaded.sha256);
  out += final_mark() ? fmt::format("final mark {}\n", *final_mark()) : "final mark none\n";
  out += released() ? "released\n" : "not released\n";
  std::string attached;
  for (const auto& [index, buffer] : attached_) {
    const auto [number, offset] = locate(buffer.address);
    attached += fmt::format("{}index={} size=0x{:x} {}", attached.empty() ? "" : ", ", index, buffer.size,
                            mapping_place(number, offset));
  }
  return out + "attached at exit: " + (attached.empty() ? "none" : attached) + "\n";
}

std::pair<std::uint32_t, std::uint64_t> Simulator::locate(std::uint64_t address) const {
  for (const auto& [base, mapping] : mappings_) {
    if (!mapping.bar && address >= base && address < base + mapping.length) return {mapping.number, address - base};
  }
  return {0, 0};
}

// ---- time and the device's own work ----

void Simulator::advance(nanoseconds duration) {
  now_ += duration;
  apply_due();
}

void Simulator::apply_due() { queue_.run_due(now_); }

void Simulator::after(nanoseconds delay, ActionQueue::Action action) {
  queue_.at(now_ + delay, std::move(action));
  apply_due();
}

std::uint32_t Simulator::peek(std::uint32_t offset) {
  apply_due();
  if (offset >= driver::reg::tile_debug_window) {
    const std::uint32_t relative = offset - driver::reg::tile_debug_window;
    return read_tile_register(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4);
  }
  return read_plain(offset);
}

void Simulator::poke(std::uint32_t offset, std::uint32_t value) {
  // The tile debug window is modelled per tile, not as plain registers.
  if (offset % 4 != 0 || offset >= driver::reg::tile_debug_window)
    throw std::invalid_argument(fmt::format("poke 0x{:x}: not a plain register", offset));
  registers_[offset / 4] = value;
}

SimTile& Simulator::tile(std::uint16_t physical_tile) { return tiles_[physical_tile]; }

std::span<const std::uint8_t> Simulator::tile_memory(std::uint16_t physical_tile) const {
  static const TileMemory untouched;
  const auto found = tiles_.find(physical_tile);
  return (found == tiles_.end() ? untouched : found->second.memory).bytes();
}

std::span<std::uint8_t> Simulator::attached_memory(std::uint32_t index) const {
  const auto found = attached_.find(index);
  if (found == attached_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(found->second.address)), found->second.size};
}

// ---- descriptors and mappings ----

int Simulator::fail(Event& event, int error, int result) {
  event.result = result;
  event.error = error;
  events_.push_back(event);
  errno = error;
  return result;
}

int Simulator::open(const char* path, int flags) {
  Event event = make_event(Event::Kind::Open);
  event.path = path;
  event.flags = flags;
  event.signals = current_signal_mask();
  if (config_.faults.open_error) return fail(event, *config_.faults.open_error);
  if (flags != driver::device_open_flags) violation(fmt::format("device opened with flags 0x{:x}", flags));
  const int fd = next_descriptor_++;
  descriptors_[fd] = path;
  events_.push_back(event);
  return fd;
}

int Simulator::close(int fd) {
  Event event = make_event(Event::Kind::Close);
  if (descriptors_.erase(fd) == 0) {
    violation(fmt::format("close of descriptor {} that is not open", fd));
    return fail(event, EBADF);
  }
  for (const auto& [address, mapping] : mappings_) {
    if (mapping.bar) violation("device closed while its configuration BAR is mapped");
  }
  // Host buffers stay attached: the device keeps them past the process's use of the node.
  ipu_attached_ = false;
  events_.push_back(event);
  // A successful call may leave anything in errno; the driver must not rely on it afterwards.
  errno = 0;
  return 0;
}

void* Simulator::map(std::size_t length, int protection, int flags, int fd, std::int64_t offset) {
  Event event = make_event(Event::Kind::Map);
  event.length = length;
  event.flags = flags;
  event.bar = fd >= 0;
  if (event.bar) {
    if (config_.faults.map_error) {
      fail(event, *config_.faults.map_error);
      return nullptr;
    }
    if (!descriptors_.contains(fd)) {
      violation("configuration BAR mapped from a descriptor that is not open");
      fail(event, EBADF);
      return nullptr;
    }
    if (length != driver::config_bar_size || offset != 0 || protection != driver::map_read_write ||
        flags != driver::map_shared)
      violation(fmt::format("configuration BAR mapped with length 0x{:x}, offset {}, protection {}, flags 0x{:x}",
                            length, offset, protection, flags));
    // No access rights: a register access that bypasses the seam faults at once.
    void* address = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
      fail(event, errno);
      return nullptr;
    }
    mappings_[reinterpret_cast<std::uintptr_t>(address)] = {length, true, ++mappings_made_};
    events_.push_back(event);
    return address;
  }
  if (config_.faults.host_buffer_map_error) {
    fail(event, *config_.faults.host_buffer_map_error);
    return nullptr;
  }
  if (protection != driver::map_read_write || flags != driver::map_private_anonymous_populate || offset != 0)
    violation(fmt::format("host memory mapped with protection {}, flags 0x{:x}, offset {}", protection, flags, offset));
  void* address = ::mmap(nullptr, length, protection, flags, -1, 0);
  if (address == MAP_FAILED) {
    fail(event, errno);
    return nullptr;
  }
  mappings_[reinterpret_cast<std::uintptr_t>(address)] = {length, false, ++mappings_made_};
  events_.push_back(event);
  return address;
}

int Simulator::unmap(void* address, std::size_t length) {
  Event event = make_event(Event::Kind::Unmap);
  event.length = length;
  const auto found = mappings_.find(reinterpret_cast<std::uintptr_t>(address));
  if (found == mappings_.end()) {
    violation("unmap of memory that is not mapped");
    return fail(event, EINVAL);
  }
  event.bar = found->second.bar;
  const std::uint64_t start = found->first;
  const std::uint64_t end = start + found->second.length;
  for (auto at = attached_.begin(); at != attached_.end();) {
    const AttachedBuffer& buffer = at->second;
    if (buffer.address < end && buffer.address + buffer.size > start) {
      violation(fmt::format("host memory unmapped while attached under index {}", at->first));
      at = attached_.erase(at);
    } else {
      ++at;
    }
  }
  if (found->second.length != length)
    violation(fmt::format("unmap of 0x{:x} bytes of a 0x{:x}-byte mapping", length, found->second.length));
  ::munmap(address, found->second.length);
  mappings_.erase(found);
  events_.push_back(event);
  errno = 0;
  return 0;
}

void Simulator::sleep(std::uint32_t microseconds) {
  Event event = make_event(Event::Kind::Sleep);
  event.microseconds = microseconds;
  events_.push_back(event);
  advance(std::chrono::microseconds(microseconds));
}

void Simulator::fence() {
  events_.push_back(make_event(Event::Kind::Fence));
  fenced_ = true;
}

long Simulator::page_size() {
  if (config_.page_size < 0) errno = EINVAL;
  return config_.page_size;
}

// ---- ioctls ----

std::optional<IoctlFault> Simulator::ioctl_fault(unsigned long request) {
  const std::uint32_t count = ++ioctl_counts_[request];
  for (const IoctlFault& fault : config_.faults.ioctls) {
    if (fault.request == request && fault.nth == count) return fault;
  }
  return std::nullopt;
}

int Simulator::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  Event event = make_event(Event::Kind::Ioctl);
  event.request = request;
  if (!descriptors_.contains(fd)) {
    violation(fmt::format("ioctl 0x{:x} on descriptor {} that is not open", request, fd));
    return fail(event, EBADF);
  }
  return handle_ioctl(event, request, argument);
}

int Simulator::handle_ioctl(Event& event, unsigned long request, std::uintptr_t argument) {
  namespace rq = driver::request;
  const auto* pointer = reinterpret_cast<const std::uint8_t*>(argument);
  auto capture = [&](std::size_t size) {
    event.pointer_argument = true;
    // Reads exactly what the kernel would copy in.
    event.argument_bytes.assign(pointer, pointer + size);
  };
  switch (request) {
    case rq::attach_ipu:
    case rq::set_ipu_id:
    case rq::stop_monitoring:
    case rq::start_monitoring:
    case rq::accumulate_errors:
    case rq::notify_reset:
    case rq::detach_all_host_buffers:
      event.argument = argument;
      if (argument != 0) violation(fmt::format("ioctl 0x{:x} with argument {}", request, argument));
      break;
    case rq::detach_host_buffer:
      event.argument = argument;
      break;
    case rq::icu_mailbox: {
      driver::MailboxArgument mailbox;
      std::memcpy(&mailbox, pointer, sizeof mailbox);
      const auto* sent = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(mailbox.sent));
      event.pointer_argument = true;
      event.argument_bytes.assign(sent, sent + sizeof(driver::MailboxMessage));
      break;
    }
    case rq::set_secondary_ipu_id:
      capture(8);
      break;
    case rq::attach_host_buffer:
      capture(sizeof(driver::AttachBufferData));
      describe_attach(event);
      break;
    default:
      event.argument = argument;
      violation(fmt::format("unknown ioctl request 0x{:x}", request));
      return fail(event, ENOTTY);
  }
  if (const auto fault = ioctl_fault(request)) return fail(event, fault->error, fault->result);

  switch (request) {
    case rq::attach_ipu:
      ipu_attached_ = true;
      break;
    case rq::icu_mailbox: {
      driver::MailboxArgument mailbox;
      std::memcpy(&mailbox, pointer, sizeof mailbox);
      driver::MailboxMessage sent;
      std::memcpy(sent.words.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(mailbox.sent)),
                  sizeof sent.words);
      driver::MailboxMessage reply;
      reply.words[0] = config_.faults.mailbox_reply.value_or((sent.words[0] & 0xffff0000u) | 0x8000u);
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(mailbox.received)), reply.words.data(),
                  sizeof reply.words);
      break;
    }
    case rq::set_secondary_ipu_id:
      if (std::any_of(event.argument_bytes.begin(), event.argument_bytes.end(), [](std::uint8_t b) { return b != 0; }))
        violation("set secondary IPU ID with a non-zero argument");
      break;
    case rq::attach_host_buffer: {
      driver::AttachBufferData data;
      std::memcpy(&data, event.argument_bytes.data(), sizeof data);
      if (!host_access_armed_) violation(fmt::format("attach of host buffer {} without the 0x3044 write before it", data.index));
      host_access_armed_ = false;
      const bool inside = std::any_of(mappings_.begin(), mappings_.end(), [&](const auto& entry) {
        return !entry.second.bar && data.address >= entry.first &&
               data.address + data.size <= entry.first + entry.second.length;
      });
      if (!inside) violation(fmt::format("host buffer {} attached outside mapped host memory", data.index));
      attached_[data.index] = {data.address, data.size};
      break;
    }
    case rq::detach_host_buffer:
      if (attached_.erase(static_cast<std::uint32_t>(argument)) == 0) return fail(event, EINVAL);
      break;
    case rq::detach_all_host_buffers:
      attached_.clear();
      break;
    default:
      break;
  }
  events_.push_back(event);
  return 0;
}

void Simulator::describe_attach(Event& event) const {
  driver::AttachBufferData data;
  std::memcpy(&data, event.argument_bytes.data(), sizeof data);
  event.attach_index = data.index;
  event.attach_size = data.size;
  std::tie(event.attach_mapping, event.attach_mapping_offset) = locate(data.address);
}

// ---- registers ----

std::optional<std::uint32_t> Simulator::register_offset(const volatile std::uint32_t* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& [base, mapping] : mappings_) {
    if (mapping.bar && where >= base && where < base + mapping.length) {
      const auto offset = static_cast<std::uint32_t>(where - base);
      if (offset % 4 != 0) break;
      if (!ipu_attached_) violation(fmt::format("register 0x{:x} accessed before the IPU is attached", offset));
      return offset;
    }
  }
  violation("register access outside the configuration BAR");
  return std::nullopt;
}

std::uint32_t Simulator::load32(const volatile std::uint32_t* address) {
  const auto offset = register_offset(address);
  if (!offset) return 0;
  advance(config_.timing.register_access);
  Event event = make_event(Event::Kind::Read);
  event.offset = *offset;
  event.value = read_register(*offset);
  events_.push_back(event);
  return event.value;
}

void Simulator::store32(volatile std::uint32_t* address, std::uint32_t value) {
  const auto offset = register_offset(address);
  if (!offset) return;
  advance(config_.timing.register_access);
  Event event = make_event(Event::Kind::Write);
  event.offset = *offset;
  event.value = value;
  events_.push_back(event);
  write_register(*offset, value);
}

std::uint32_t Simulator::read_register(std::uint32_t offset) {
  if (offset >= driver::reg::tile_debug_window) {
    const std::uint32_t relative = offset - driver::reg::tile_debug_window;
    return read_tile_register(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4);
  }
  return read_plain(offset);
}

std::uint32_t Simulator::read_plain(std::uint32_t offset) const {
  const std::uint32_t value = registers_[offset / 4];
  if (offset == driver::reg::autoloader && autoloader_.engaged())
    return (value & ~kAutoloaderBusy) | (autoloader_.busy(now_) ? kAutoloaderBusy : 0);
  return value;
}

bool Simulator::exchange_parked() const {
  for (std::uint32_t instance = 8; instance < 16; ++instance) {
    if (registers_[(kExchangeBufferHigh + 0x400 * (instance - 8)) / 4] != kExchangeBufferParked) return false;
  }
  return true;
}

std::span<std::uint8_t> Simulator::tile_bytes(std::uint16_t physical_tile) {
  if (physical_tile >= tile_count) return {};
  return tiles_[physical_tile].memory.writable();
}

void Simulator::mark(std::uint32_t value) {
  const std::uint32_t number = ++marks_;
  if (mark_pending_) violation(fmt::format("mark {} written while the previous mark is unacknowledged", value));
  MarkContext context;
  context.transport = attached_memory(0);
  context.fenced = fenced_;
  context.bootloader_installed = autoloader_.installed() && !autoloader_.busy(now_);
  context.exchange_parked = exchange_parked();
  context.ccsr = registers_[driver::reg::ccsr / 4];
  const BootModel::MarkKind kind = boot_.mark(value, context);
  if (kind == BootModel::MarkKind::Final && boot_.loaded().size() != autoloader_.tile_count())
    violation(fmt::format("{} tiles loaded, the autoloader placed the bootloader into {}", boot_.loaded().size(),
                          autoloader_.tile_count()));
  if (kind == BootModel::MarkKind::Release) application_.release();
  mark_pending_ = true;
  if (config_.faults.mark_never_acknowledged || config_.faults.stall_mark == number) return;
  after(config_.timing.mark_acknowledge, [this] {
    boot_.acknowledge(attached_memory(0));
    registers_[driver::reg::gs1 / 4] = 0;
    mark_pending_ = false;
    fenced_ = false;
  });
}

void Simulator::credit(std::uint32_t previous) {
  const std::uint32_t number = ++credits_;
  if (previous != 0) violation(fmt::format("credit written while 0x3030 holds 0x{:x}", previous));
  if (config_.faults.credits_never_consumed || config_.faults.stall_credit == number) return;
  after(config_.timing.credit_consume, [this, number] {
    application_.credit_consumed(number);
    registers_[driver::reg::gs2 / 4] = 0;
  });
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
  namespace reg = driver::reg;
  if (offset >= reg::tile_debug_window) {
    const std::uint32_t relative = offset - reg::tile_debug_window;
    write_tile_register(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4, value);
    return;
  }
  const std::uint32_t previous = registers_[offset / 4];
  registers_[offset / 4] = value;
  if (AutoloaderModel::handles(offset)) {
    std::optional<nanoseconds> busy_for;
    if (!config_.faults.autoloader_stays_busy) busy_for = config_.timing.autoloader;
    autoloader_.write(offset, value, now_, busy_for);
    return;
  }
  switch (offset) {
    case reg::gs1:
      if (value != 0) mark(value);
      break;
    case reg::gs2:
      credit(previous);
      break;
    case reg::host_access:
      if (value == reg::host_access_enable) host_access_armed_ = true;
      break;
    default:
      break;
  }
}

// ---- tile debug window ----

void Simulator::settle(SimTile& tile) {
  for (SimContext& context : tile.contexts) {
    if (context.stops_at && *context.stops_at <= now_) {
      context.state = 2;
      context.stops_at.reset();
    }
  }
}

std::uint32_t Simulator::read_tile_register(std::uint16_t tile_number, std::uint32_t index) {
  if (tile_number >= tile_count) return 0;
  SimTile& tile = tiles_[tile_number];
  settle(tile);
  switch (index) {
    case driver::tile_reg::context_state: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < 16; ++c) states |= (tile.contexts[c].state & 3) << (2 * c);
      return states;
    }
    case driver::tile_reg::status:
      if (tile.stuck || now_ < tile.busy_until) return tile.status | driver::tdi_status_busy;
      return tile.status;
    default:
      return tile.registers[index];
  }
}

void Simulator::write_tile_register(std::uint16_t tile_number, std::uint32_t index, std::uint32_t value) {
  SimTile& tile = tiles_[tile_number];
  settle(tile);
  switch (index) {
    case driver::tile_reg::context_state:
      violation(fmt::format("write to the context state register of tile {}", tile_number));
      return;
    case driver::tile_reg::run_break:
      tile.registers[index] = value;
      for (std::uint32_t c = 0; c < 16; ++c) {
        SimContext& context = tile.contexts[c];
        if ((value >> c & 1) == 0 || context.state != 1 || context.stops_at || config_.faults.context_never_stops)
          continue;
        context.stops_at = now_ + config_.timing.context_stop;
      }
      settle(tile);
      return;
    case driver::tile_reg::resume:
      tile.registers[index] = value;
      for (std::uint32_t c = 0; c < 16; ++c) {
        SimContext& context = tile.contexts[c];
        if ((value >> c & 1) != 0 && is_stopped(context.state) && (tile.registers[driver::tile_reg::run_break] >> c & 1) == 0)
          context.state = 1;
      }
      return;
    case driver::tile_reg::instruction:
      tile.registers[index] = value;
      execute(tile, value);
      return;
    default:
      tile.registers[index] = value;
      return;
  }
}

void Simulator::execute(SimTile& tile, std::uint32_t instruction) {
  namespace tdi = driver::tdi_instruction;
  auto& registers = tile.registers;
  if (tile.stuck || now_ < tile.busy_until) violation("TDI instruction started while the previous one is busy");
  if (registers[driver::tile_reg::instruction_control] != driver::tdi_control_value)
    violation(fmt::format("TDI instruction 0x{:08x} without control value 6", instruction));
  registers[driver::tile_reg::instruction_control] = 0;
  const std::uint32_t context_number = registers[driver::tile_reg::instruction_context];
  tile.executed.emplace_back(context_number, instruction);
  tile.busy_until = now_ + config_.timing.tdi_instruction;
  ++tdi_count_;
  if (const auto& fault = config_.faults.tdi; fault && (fault->nth == 0 || fault->nth == tdi_count_)) {
    tile.stuck = (fault->status & driver::tdi_status_busy) != 0;
    tile.status = fault->status & ~driver::tdi_status_busy;
    return;
  }
  if (context_number >= 16) {
    violation(fmt::format("TDI instruction in context {}", context_number));
    tile.status = 1;
    return;
  }
  SimContext& context = tile.contexts[context_number];
  if (context.state == 1) violation(fmt::format("TDI instruction 0x{:08x} in running context {}", instruction, context_number));
  tile.status = 0;
  std::uint32_t& scratch = context.m[0];
  if (instruction == tdi::memory_read_address) {
    scratch = registers[driver::tile_reg::debug_data];
  } else if (instruction == tdi::memory_read_load) {
    scratch = tile.memory.word(scratch);
  } else if (instruction == tdi::program_counter) {
    scratch = context.program_counter;
  } else if (instruction == tdi::worker_status) {
    scratch = context.worker_status;
  } else if ((instruction & ~0x00f00000u) == tdi::put_debug_data_m0) {
    registers[driver::tile_reg::debug_data] = context.m[(instruction >> 20) & 0xf];
  } else {
    violation(fmt::format("unknown TDI instruction 0x{:08x}", instruction));
    tile.status = 1;
  }
}

}  // namespace testing_support::sim
