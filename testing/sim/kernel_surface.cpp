/*
 * Plays the kernel driver's side of the device node: descriptors, the configuration BAR and host
 * memory mappings, the ioctl requests and the host buffers attached through them. Each public call
 * builds an Event, checks the driver's arguments against the constants in the driver's headers,
 * reports each broken rule through violation_, and hands the event to record_. A failing call goes
 * through fail, which also sets errno. Mappings are keyed by start address. An attach is allowed
 * only after arm_host_access, and detach_failed_ lets the host unmap memory whose detach a
 * configured fault refused.
 */
#include "ipu-sim/kernel_surface.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/registers.hpp"

namespace testing_support::sim {

namespace driver = ipu::driver;

namespace {

SignalMask current_signal_mask() {
  sigset_t mask;
  // A null new set only reads the thread's mask and leaves it unchanged.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  int blocked = 0;
  int blockable = 0;
  // SIGKILL and SIGSTOP cannot be blocked, so 29 of signals 1 to 31 count: 0 blocked gives None,
  // all 29 give All, anything between gives Some.
  for (int signal = 1; signal < 32; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ++blockable;
    if (sigismember(&mask, signal) == 1) ++blocked;
  }
  return blocked == 0 ? SignalMask::None : blocked == blockable ? SignalMask::All : SignalMask::Some;
}

Event make_event(Event::Kind kind) {
  Event event;
  event.kind = kind;
  return event;
}

}  // namespace

KernelSurface::~KernelSurface() {
  // Memory the driver leaked is given back so the test process stays clean; the leak itself
  // is visible through live_mappings().
  for (const auto& [address, mapping] : mappings_) ::munmap(reinterpret_cast<void*>(address), mapping.length);
}

// The recorded host address is turned back into a pointer in this process, where the mapping
// itself was made.
std::span<std::uint8_t> KernelSurface::attached_memory(std::uint32_t index) const {
  const auto found = attached_.find(index);
  if (found == attached_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(found->second.address)), found->second.size};
}

// Only host memory mappings count, and the end is exclusive: with mapping 2 at B of length 0x2000,
// B+0x10 gives (2, 0x10) and B+0x2000 gives (0, 0).
std::pair<std::uint32_t, std::uint64_t> KernelSurface::locate(std::uint64_t address) const {
  for (const auto& [base, mapping] : mappings_) {
    if (!mapping.bar && address >= base && address < base + mapping.length) return {mapping.number, address - base};
  }
  return {0, 0};
}

// The check subtracts rather than adding address and size, so it cannot overflow. With length
// 0x1000, size 0x1000 fits at offset 0 but not at offset 4 (4 > 0). A range spanning two adjacent
// mappings fails.
bool KernelSurface::host_memory(std::uint64_t address, std::uint64_t size) const {
  return std::any_of(mappings_.begin(), mappings_.end(), [&](const auto& entry) {
    return !entry.second.bar && address >= entry.first && size <= entry.second.length &&
           address - entry.first <= entry.second.length - size;
  });
}

std::optional<std::uint32_t> KernelSurface::register_offset(const volatile std::uint32_t* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& [base, mapping] : mappings_) {
    if (mapping.bar && where >= base && where < base + mapping.length) {
      const auto offset = static_cast<std::uint32_t>(where - base);
      // A misaligned address leaves the loop and falls through to the outside-the-BAR report,
      // returning no offset.
      if (offset % 4 != 0) break;
      // An access before kAttachIpu is reported but still served.
      if (!ipu_attached_) violation_(fmt::format("register 0x{:x} accessed before the IPU is attached", offset));
      return offset;
    }
  }
  violation_("register access outside the configuration BAR");
  return std::nullopt;
}

// ---- descriptors and mappings ----

int KernelSurface::fail(Event& event, int error, int result) {
  event.result = result;
  event.error = error;
  record_(event);
  // errno is set after record_, so nothing the recording does can change what the caller sees.
  errno = error;
  return result;
}

int KernelSurface::open(const char* path, int flags) {
  Event event = make_event(Event::Kind::Open);
  event.path = path;
  event.flags = flags;
  event.signals = current_signal_mask();
  // The fault comes first: a faulted open neither reports its flags nor takes a descriptor.
  if (config_.faults.open_error) return fail(event, *config_.faults.open_error);
  if (flags != driver::kDeviceOpenFlags) violation_(fmt::format("device opened with flags 0x{:x}", flags));
  // Numbers start at 100 and only grow, so a closed number is never reused and a stale call on it
  // is reported.
  const int fd = next_descriptor_++;
  descriptors_[fd] = path;
  record_(std::move(event));
  return fd;
}

int KernelSurface::close(int fd) {
  Event event = make_event(Event::Kind::Close);
  if (descriptors_.erase(fd) == 0) {
    violation_(fmt::format("close of descriptor {} that is not open", fd));
    return fail(event, EBADF);
  }
  for (const auto& [address, mapping] : mappings_) {
    // One report per BAR mapping still live.
    if (mapping.bar) violation_("device closed while its configuration BAR is mapped");
  }
  // Host buffers stay attached: the device keeps them past the process's use of the node.
  ipu_attached_ = false;
  record_(std::move(event));
  // A successful call may leave anything in errno; the driver must not rely on it afterwards.
  errno = 0;
  return 0;
}

// A non-negative descriptor means the configuration BAR; a negative one means host memory.
void* KernelSurface::map(std::size_t length, int protection, int flags, int fd, std::int64_t offset) {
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
      violation_("configuration BAR mapped from a descriptor that is not open");
      fail(event, EBADF);
      return nullptr;
    }
    // Wrong parameters are reported, but the mapping is still made so the run can go on.
    if (length != driver::kConfigBarSize || offset != 0 || protection != driver::kMapReadWrite ||
        flags != driver::kMapShared)
      violation_(fmt::format("configuration BAR mapped with length 0x{:x}, offset {}, protection {}, flags 0x{:x}",
                             length, offset, protection, flags));
    // No access rights: a register access that bypasses the seam faults at once.
    void* address = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // errno is read at once, before any later call can change it.
    const int error = errno;
    return keep_mapping(event, address, error);
  }
  if (config_.faults.host_buffer_map_error) {
    fail(event, *config_.faults.host_buffer_map_error);
    return nullptr;
  }
  if (protection != driver::kMapReadWrite || flags != driver::kMapPrivateAnonymous || offset != 0)
    violation_(
        fmt::format("host memory mapped with protection {}, flags 0x{:x}, offset {}", protection, flags, offset));
  // Host memory gets the driver's own protection and flags, so the driver really reads and writes
  // it and the device sees the same bytes.
  void* address = ::mmap(nullptr, length, protection, flags, -1, 0);
  const int error = errno;
  return keep_mapping(event, address, error);
}

void* KernelSurface::keep_mapping(Event& event, void* address, int error) {
  if (address == MAP_FAILED) {
    fail(event, error);
    return nullptr;
  }
  // Numbers count successful mappings only: if the second map fails, the next success is number 2.
  mappings_[reinterpret_cast<std::uintptr_t>(address)] = {event.length, event.bar, ++mappings_made_};
  record_(std::move(event));
  return address;
}

int KernelSurface::unmap(void* address, std::size_t length) {
  Event event = make_event(Event::Kind::Unmap);
  event.length = length;
  // Only a mapping's exact start address is found; an address inside a mapping counts as not
  // mapped.
  const auto found = mappings_.find(reinterpret_cast<std::uintptr_t>(address));
  if (found == mappings_.end()) {
    violation_("unmap of memory that is not mapped");
    return fail(event, EINVAL);
  }
  event.bar = found->second.bar;
  const std::uint64_t start = found->first;
  const std::uint64_t end = start + found->second.length;
  for (auto at = attached_.begin(); at != attached_.end();) {
    const AttachedBuffer& buffer = at->second;
    // Any overlap drops the buffer: with a mapping [0x1000, 0x3000), a buffer at 0x2ff0 of size
    // 0x20 overlaps and is removed.
    if (buffer.address < end && buffer.address + buffer.size > start) {
      // After a detach that the device failed, unmapping is all the host can do.
      if (!detach_failed_.contains(at->first))
        violation_(fmt::format("host memory unmapped while attached under index {}", at->first));
      detach_failed_.erase(at->first);
      at = attached_.erase(at);
    } else {
      ++at;
    }
  }
  // A wrong length is reported, yet the whole mapping goes, by its recorded length.
  if (found->second.length != length)
    violation_(fmt::format("unmap of 0x{:x} bytes of a 0x{:x}-byte mapping", length, found->second.length));
  ::munmap(address, found->second.length);
  mappings_.erase(found);
  record_(std::move(event));
  errno = 0;
  return 0;
}

// ---- ioctls ----

std::optional<IoctlFault> KernelSurface::ioctl_fault(unsigned long request) {
  // Every call that reaches here counts, faulted ones included. A fault with nth 2 fails only the
  // second call, and the third succeeds. The first matching fault wins. Calls on closed
  // descriptors or with unknown requests never reach here, so they are not counted.
  const std::uint32_t count = ++ioctl_counts_[request];
  for (const IoctlFault& fault : config_.faults.ioctls) {
    if (fault.request == request && fault.nth == count) return fault;
  }
  return std::nullopt;
}

int KernelSurface::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  Event event = make_event(Event::Kind::Ioctl);
  event.request = request;
  if (!descriptors_.contains(fd)) {
    violation_(fmt::format("ioctl 0x{:x} on descriptor {} that is not open", request, fd));
    return fail(event, EBADF);
  }
  return handle_ioctl(event, request, argument);
}

// Takes what the request's argument carries into the event, as the kernel would copy it in.
void KernelSurface::capture(Event& event, unsigned long request, std::uintptr_t argument) {
  namespace rq = driver::request;
  // The argument is taken as an address only for the three requests that carry data; any other
  // keeps it as an integer.
  const auto* pointer = reinterpret_cast<const std::uint8_t*>(argument);
  auto copy_in = [&](const std::uint8_t* from, std::size_t size) {
    event.pointer_argument = true;
    event.argument_bytes.assign(from, from + size);
  };
  switch (request) {
    case rq::kIcuMailbox: {
      driver::MailboxArgument mailbox;
      // The mailbox argument holds the message's address in `sent`; the event keeps the message
      // bytes, not the argument structure.
      std::memcpy(&mailbox, pointer, sizeof mailbox);
      copy_in(reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(mailbox.sent)),
              sizeof(driver::MailboxMessage));
      break;
    }
    case rq::kSetSecondaryIpuId:
      copy_in(pointer, 8);
      break;
    case rq::kAttachHostBuffer:
      copy_in(pointer, sizeof(driver::AttachBufferData));
      describe_attach(event);
      break;
    default:
      event.argument = argument;
      break;
  }
}

int KernelSurface::handle_ioctl(Event& event, unsigned long request, std::uintptr_t argument) {
  namespace rq = driver::request;
  switch (request) {
    case rq::kAttachIpu:
    case rq::kSetIpuId:
    case rq::kStopMonitoring:
    case rq::kStartMonitoring:
    case rq::kAccumulateErrors:
    case rq::kNotifyReset:
    case rq::kDetachAllHostBuffers:
      // These requests take no argument, so anything but 0 is reported, though the call still
      // proceeds.
      if (argument != 0) violation_(fmt::format("ioctl 0x{:x} with argument {}", request, argument));
      break;
    case rq::kDetachHostBuffer:
    case rq::kIcuMailbox:
    case rq::kSetSecondaryIpuId:
    case rq::kAttachHostBuffer:
      break;
    default:
      event.argument = argument;
      violation_(fmt::format("unknown ioctl request 0x{:x}", request));
      // An unknown request fails before its argument is read or counted.
      return fail(event, ENOTTY);
  }
  capture(event, request, argument);
  // The fault comes after capture, so the failed event still shows what was sent. A faulted detach
  // marks its indices in detach_failed_, so that a later unmap of their memory is not reported.
  if (const auto fault = ioctl_fault(request)) {
    // Only an index that is currently attached is marked.
    if (request == rq::kDetachHostBuffer && attached_.contains(static_cast<std::uint32_t>(argument)))
      detach_failed_.insert(static_cast<std::uint32_t>(argument));
    if (request == rq::kDetachAllHostBuffers) {
      for (const auto& [index, buffer] : attached_) detach_failed_.insert(index);
    }
    return fail(event, fault->error, fault->result);
  }

  switch (request) {
    case rq::kAttachIpu:
      ipu_attached_ = true;
      break;
    case rq::kIcuMailbox: {
      driver::MailboxArgument mailbox;
      std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
      driver::MailboxMessage sent;
      std::memcpy(sent.words.data(), event.argument_bytes.data(), sizeof sent.words);
      driver::MailboxMessage reply;
      // By default, word 0 keeps the upper half of the sent word 0 and sets 0x8000 in the lower
      // half: 0x00120001 gives 0x00128000. A configured mailbox_reply replaces it outright.
      reply.words[0] = config_.faults.mailbox_reply.value_or((sent.words[0] & 0xffff0000u) | 0x8000u);
      std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(mailbox.received)), reply.words.data(),
                  sizeof reply.words);
      break;
    }
    case rq::kSetSecondaryIpuId:
      // All 8 captured bytes must be zero.
      if (std::any_of(event.argument_bytes.begin(), event.argument_bytes.end(), [](std::uint8_t b) { return b != 0; }))
        violation_("set secondary IPU ID with a non-zero argument");
      break;
    case rq::kAttachHostBuffer:
      attach(event);
      break;
    case rq::kDetachHostBuffer:
      // The failed mark is cleared either way. An index that is not attached fails with EINVAL but
      // is not reported as a broken rule.
      detach_failed_.erase(static_cast<std::uint32_t>(argument));
      if (attached_.erase(static_cast<std::uint32_t>(argument)) == 0) return fail(event, EINVAL);
      break;
    case rq::kDetachAllHostBuffers:
      // This succeeds even with nothing attached.
      attached_.clear();
      detach_failed_.clear();
      break;
    default:
      break;
  }
  record_(std::move(event));
  return 0;
}

void KernelSurface::attach(const Event& event) {
  driver::AttachBufferData data;
  std::memcpy(&data, event.argument_bytes.data(), sizeof data);
  if (!host_access_armed_)
    violation_(fmt::format("attach of host buffer {} without the 0x3044 write before it", data.index));
  // Each attach uses up the arming, even one that broke a rule, so two attaches need two 0x3044
  // writes.
  host_access_armed_ = false;
  if (!host_memory(data.address, data.size))
    violation_(fmt::format("host buffer {} attached outside mapped host memory", data.index));
  detach_failed_.erase(data.index);
  // Attaching an index again replaces its buffer; an attach outside host memory is reported yet
  // still kept.
  attached_[data.index] = {data.address, data.size};
}

void KernelSurface::describe_attach(Event& event) const {
  driver::AttachBufferData data;
  std::memcpy(&data, event.argument_bytes.data(), sizeof data);
  event.attach_index = data.index;
  event.attach_size = data.size;
  // Only the start address is located; mapping 0 means it lies in no host memory mapping.
  std::tie(event.attach_mapping, event.attach_mapping_offset) = locate(data.address);
}

}  // namespace testing_support::sim
