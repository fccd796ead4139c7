#pragma once

#include <cstdint>

namespace ipu::driver {

// Byte offsets of the configuration BAR registers the runtime uses.
namespace reg {
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloader = 0x2068;
inline constexpr std::uint32_t kAutoloaderZone = 0x206c;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kGs1 = 0x302c;  // HSP mark
inline constexpr std::uint32_t kGs2 = 0x3030;  // host synchronisation credits
inline constexpr std::uint32_t kHostAccess = 0x3044;
inline constexpr std::uint32_t kHostAccessEnable = 0x800;
inline constexpr std::uint32_t kTileDebugWindow = 0x30000;
}  // namespace reg

inline constexpr std::uint32_t kConfigBarSize = 0x80000;
inline constexpr std::uint32_t kMaxConfigOffset = kConfigBarSize - 4;

// ioctl request numbers of the IPU kernel driver, used exactly as given whatever size their
// encoding claims for the argument.
namespace request {
inline constexpr unsigned long kAttachIpu = 0xc008ed0a;
inline constexpr unsigned long kSetIpuId = 0xc008ed0e;
inline constexpr unsigned long kStopMonitoring = 0xed22;
inline constexpr unsigned long kIcuMailbox = 0xc008ed1f;
inline constexpr unsigned long kStartMonitoring = 0xed23;
inline constexpr unsigned long kAccumulateErrors = 0xed24;
inline constexpr unsigned long kNotifyReset = 0x4004ed2d;
inline constexpr unsigned long kSetSecondaryIpuId = 0x4008ed2f;
inline constexpr unsigned long kAttachHostBuffer = 0xc008ed0b;
inline constexpr unsigned long kDetachHostBuffer = 0xc008ed0c;
inline constexpr unsigned long kDetachAllHostBuffers = 0xed12;
}  // namespace request

// open(2) flags for the device node: read-write, close-on-exec.
inline constexpr int kDeviceOpenFlags = 0x80002;
// mmap(2) protection and flags: read-write; shared for the BAR; private and anonymous for host
// buffers, whose pages are then populated a piece at a time.
inline constexpr int kMapReadWrite = 0x3;
inline constexpr int kMapShared = 0x1;
inline constexpr int kMapPrivateAnonymous = 0x22;

}  // namespace ipu::driver
