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

Simulator::Simulator(Config config) : config_(std::move(config)), registers_(driver::config_bar_size / 4, 0) {
  for (const auto& [offset, value] : config_.registers) {
    if (offset % 4 == 0 && offset < driver::reg::tile_debug_window) registers_[offset / 4] = value;
  }
  on_mark = [](Simulator& sim, std::uint32_t) {
    if (!sim.faults().mark_never_acknowledged) sim.schedule(sim.timing().mark_acknowledge, driver::reg::gs1, 0);
  };
  on_credit = [](Simulator& sim, std::uint32_t) {
    if (!sim.faults().credits_never_consumed) sim.schedule(sim.timing().credit_consume, driver::reg::gs2, 0);
  };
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
  std::string out;
  for (const Event& event : events_) out += describe(event) + "\n";
  for (const std::string& text : violations_) out += "violation: " + text + "\n";
  if (!descriptors_.empty()) out += fmt::format("leaked descriptors: {}\n", descriptors_.size());
  if (!mappings_.empty()) out += fmt::format("leaked mappings: {}\n", mappings_.size());
  return out;
}

// ---- time and scheduled register changes ----

void Simulator::advance(nanoseconds duration) {
  now_ += duration;
  apply_due();
}

void Simulator::apply_due() {
  // Changes take effect in the order of their due times; equal times keep scheduling order.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.at < b.at; });
  std::size_t done = 0;
  while (done < pending_.size() && pending_[done].at <= now_) {
    const Pending& change = pending_[done++];
    std::uint32_t& word = registers_[change.offset / 4];
    word = (word & ~change.clear) | change.set;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Simulator::schedule(nanoseconds after, std::uint32_t offset, std::uint32_t value) {
  pending_.push_back({now_ + after, offset, 0xffffffffu, value});
  apply_due();
}

void Simulator::schedule_clear(nanoseconds after, std::uint32_t offset, std::uint32_t bits) {
  pending_.push_back({now_ + after, offset, bits, 0});
  apply_due();
}

std::uint32_t Simulator::peek(std::uint32_t offset) {
  apply_due();
  if (offset >= driver::reg::tile_debug_window) {
    const std::uint32_t relative = offset - driver::reg::tile_debug_window;
    return read_tile_register(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4);
  }
  return registers_[offset / 4];
}

void Simulator::poke(std::uint32_t offset, std::uint32_t value) {
  // The tile debug window is modelled per tile, not as plain registers.
  if (offset % 4 != 0 || offset >= driver::reg::tile_debug_window)
    throw std::invalid_argument(fmt::format("poke 0x{:x}: not a plain register", offset));
  registers_[offset / 4] = value;
}

SimTile& Simulator::tile(std::uint16_t physical_tile) { return tiles_[physical_tile]; }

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
  ipu_attached_ = false;
  attached_.clear();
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
    mappings_[reinterpret_cast<std::uintptr_t>(address)] = {length, true};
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
  mappings_[reinterpret_cast<std::uintptr_t>(address)] = {length, false};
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

void Simulator::fence() { events_.push_back(make_event(Event::Kind::Fence)); }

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
      std::memcpy(&data, pointer, sizeof data);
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
  return registers_[offset / 4];
}

void Simulator::write_register(std::uint32_t offset, std::uint32_t value) {
  namespace reg = driver::reg;
  if (offset >= reg::tile_debug_window) {
    const std::uint32_t relative = offset - reg::tile_debug_window;
    write_tile_register(static_cast<std::uint16_t>(relative / 0x40), (relative % 0x40) / 4, value);
    return;
  }
  registers_[offset / 4] = value;
  switch (offset) {
    case reg::gs1:
      if (value != 0 && on_mark) on_mark(*this, value);
      break;
    case reg::gs2:
      if (value != 0 && on_credit) on_credit(*this, value);
      break;
    case reg::autoloader:
      if ((value & 0x100) != 0 && !config_.faults.autoloader_stays_busy)
        schedule_clear(config_.timing.autoloader, reg::autoloader, 0x100);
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
    const auto word = tile.memory.find(scratch);
    scratch = word == tile.memory.end() ? 0 : word->second;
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
