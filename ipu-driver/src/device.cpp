/*
 * Opens the IPU device node, maps its whole configuration BAR shared, and owns both through
 * DeviceDescriptor and ConfigMapping, whose destructors release them on every exit. Open also
 * attaches the IPU and sets its ID; initialize runs a further ordered series of ioctls and one ICU
 * mailbox exchange. Every register access goes through check_offset, so an offset that is
 * unaligned or past the BAR throws instead of touching memory. HSP waits poll a register through
 * poll_until. Each failing system call becomes a DriverError carrying the errno captured right
 * after it.
 */
#include "ipu-driver/device.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ipu-driver/poll.hpp"
#include "ipu-driver/seam.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::driver {

namespace {

constexpr std::string_view kTarget = "ipu_driver";
namespace log = ipu::platform::log;

constexpr std::uint32_t kIcuResetRequest = 0x4078020e;
constexpr std::uint8_t kConfigurationMagic[8] = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};

}  // namespace

// A negative descriptor means there is nothing to close.
DeviceDescriptor::~DeviceDescriptor() {
  if (fd_ >= 0) seam::close_device(fd_);
}

// A null address means there is no mapping to release; otherwise the whole BAR size that open
// mapped is unmapped.
ConfigMapping::~ConfigMapping() {
  if (address_ != nullptr) seam::unmap(address_, kConfigBarSize);
}

Device Device::open(std::string_view path) {
  IPU_INFO(kTarget, "opening IPU device", {"path", path});
  // The path is handed to open(2) as a C string, which would end at the first NUL and so name a
  // different file.
  if (path.find('\0') != std::string_view::npos) throw DriverError::invalid("NUL in path");
  const std::string c_path(path);
  const int fd = seam::open_device(c_path.c_str(), kDeviceOpenFlags);
  if (fd < 0) {
    // errno is read at once, before logging or building the message can change it.
    const int error = errno;
    throw_io_error("open IPU device", error);
  }
  DeviceDescriptor descriptor(fd);
  // The error is made before the descriptor is closed, so it keeps the mapping's errno.
  void* config = seam::map(kConfigBarSize, kMapReadWrite, kMapShared, fd, 0);
  if (config == nullptr) {
    const int error = errno;
    throw_io_error("map configuration BAR", error);
  }
  // From here the Device owns both; a failing attach or set-ID ioctl unwinds through their
  // destructors, unmapping the BAR and closing the descriptor.
  Device device(std::move(descriptor), ConfigMapping(config));
  device.ioctl_value(request::kAttachIpu, 0, "attach IPU");
  device.ioctl_value(request::kSetIpuId, 0, "set IPU ID");
  IPU_INFO(kTarget, "IPU device attached", {"path", path});
  return device;
}

void Device::initialize() const {
  IPU_INFO(kTarget, "initializing IPU device");
  ioctl_value(request::kStopMonitoring, 0, "stop monitoring");
  const MailboxMessage reply = mailbox(MailboxMessage{.words = {kIcuResetRequest, 0, 0, 0, 0}});
  // Only the upper 16 bits of the reply's first word must match those of the request; the lower
  // half and the other words are not checked.
  if ((reply.words[0] >> 16) != (kIcuResetRequest >> 16)) throw DriverError::invalid("unexpected ICU reset response");
  ioctl_value(request::kStartMonitoring, 0, "start monitoring");
  ioctl_value(request::kAccumulateErrors, 0, "accumulate errors");
  ioctl_value(request::kNotifyReset, 0, "notify reset");
  // The request's encoding says 8 bytes: a driver that copies that many must read zeros, not
  // whatever lies beyond a 4-byte value.
  const std::uint64_t secondary_id = 0;
  ioctl_pointer(request::kSetSecondaryIpuId, &secondary_id, "set secondary IPU ID");
  IPU_INFO(kTarget, "IPU device initialized");
}

// Image layout: the 8-byte magic, a little-endian count at byte 8, then count pairs of (offset,
// value) words. With count 2 the image must be exactly 12 + 16 = 28 bytes; pair 1 reads its offset
// at 20 and its value at 24.
void Device::replay_configuration(std::span<const std::uint8_t> image) const {
  if (image.size() < 12 || std::memcmp(image.data(), kConfigurationMagic, sizeof kConfigurationMagic) != 0)
    throw DriverError::invalid("bad configuration image");
  const std::uint32_t count = read_u32(image, 8);
  IPU_INFO(kTarget, "replaying device configuration", {"register_writes", count});
  // The product is taken in 64 bits, so a huge count cannot wrap the expected size.
  if (image.size() != 12 + 8 * static_cast<std::uint64_t>(count))
    throw DriverError::invalid("bad configuration image size");
  // The file chooses the count: up to eight million writes.
  for (std::size_t k = 0; k < count; ++k) {
    // Looks at k = 0, 256, 512, …, so a signal already pending stops the replay before its first
    // write.
    if (k % kWritesPerStopLook == 0) stop_if_signalled();
    write_config(read_u32(image, 12 + 8 * k), read_u32(image, 16 + 8 * k));
  }
}

// Offsets must be multiples of 4 and at most BAR size - 4, so the 4-byte access stays inside the
// mapping: 0x7fffc passes, while 0x80000 and 0x2002 throw.
void Device::check_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > kMaxConfigOffset)
    throw DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
}

std::uint32_t Device::read_config(std::uint32_t offset) const {
  check_offset(offset);
  return seam::load32(reinterpret_cast<const volatile std::uint32_t*>(config() + offset));
}

void Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  check_offset(offset);
  seam::store32(reinterpret_cast<volatile std::uint32_t*>(config() + offset), value);
}

void Device::set_mark(std::uint32_t mark) const {
  // Only 16 bits are allowed because wait_mark compares just the low 16 bits of the register.
  if (mark > 0xffff) throw DriverError::invalid("HSP mark out of range");
  write_config(reg::kGs1, mark);
}

void Device::wait_mark(std::uint32_t register_offset, std::uint32_t expected, std::chrono::nanoseconds timeout) const {
  IPU_TRACE(kTarget, "waiting for HSP mark", {"register", log::display(fmt::format("0x{:x}", register_offset))},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  std::uint32_t observed = 0;
  // observed keeps the last masked read so the time-out message can show it; an expected value
  // above 0xffff can therefore never match.
  const bool seen = poll_until({.timeout = timeout, .interval = kPollInterval}, [&] {
    observed = read_config(register_offset) & 0xffff;
    return observed == expected;
  });
  if (!seen)
    throw DriverError::timeout(
        fmt::format("HSP register 0x{:x}: expected {}, observed {}", register_offset, expected, observed));
  IPU_TRACE(kTarget, "observed HSP mark", {"register", log::display(fmt::format("0x{:x}", register_offset))},
            {"observed", observed});
}

MailboxMessage Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage reply;
  // The argument carries the addresses of both word arrays; the kernel reads the request and fills
  // the reply during the ioctl, while both are still alive.
  const MailboxArgument argument{.sent = reinterpret_cast<std::uintptr_t>(request.words.data()),
                                 .received = reinterpret_cast<std::uintptr_t>(reply.words.data())};
  ioctl_pointer(request::kIcuMailbox, &argument, "ICU mailbox transaction");
  return reply;
}

void Device::ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation) const {
  // Any nonzero return, not only -1, counts as a failure.
  if (seam::ioctl(fd(), request, static_cast<std::uintptr_t>(value)) != 0) {
    const int error = errno;
    throw_io_error(operation, error);
  }
}

void Device::ioctl_pointer(unsigned long request, const void* value, std::string_view operation) const {
  if (seam::ioctl(fd(), request, reinterpret_cast<std::uintptr_t>(value)) != 0) {
    const int error = errno;
    throw_io_error(operation, error);
  }
}

// Blocks every blockable signal on the calling thread, so a termination signal stays pending for
// stop_if_signalled instead of being delivered.
void block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) {
    const int error = errno;
    throw_io_error("block device interrupt signals", error);
  }
  // pthread_sigmask returns its error number instead of setting errno, so the result itself is
  // reported.
  if (const int result = pthread_sigmask(SIG_BLOCK, &all, nullptr); result != 0)
    throw DriverError::io("block device interrupt signals", result);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Written as two tests so offset + 4 is never computed and cannot overflow.
  if (offset > bytes.size() || bytes.size() - offset < 4) throw DriverError::invalid("truncated data");
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace ipu::driver
