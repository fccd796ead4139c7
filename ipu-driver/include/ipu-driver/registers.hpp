#pragma once

#include <cstdint>

namespace ipu::driver {

// Byte offsets of the configuration BAR registers the runtime uses.
namespace reg {
inline constexpr std::uint32_t ccsr = 0x2000;
inline constexpr std::uint32_t autoloader = 0x2068;
inline constexpr std::uint32_t autoloader_zone = 0x206c;
inline constexpr std::uint32_t autoloader_data = 0x2070;
inline constexpr std::uint32_t gs1 = 0x302c;  // HSP mark
inline constexpr std::uint32_t gs2 = 0x3030;  // host synchronisation credits
inline constexpr std::uint32_t host_access = 0x3044;
inline constexpr std::uint32_t host_access_enable = 0x800;
inline constexpr std::uint32_t tile_debug_window = 0x30000;
}  // namespace reg

inline constexpr std::uint32_t config_bar_size = 0x80000;
inline constexpr std::uint32_t max_config_offset = config_bar_size - 4;

// ioctl request numbers of the IPU kernel driver, used exactly as given whatever size their
// encoding claims for the argument.
namespace request {
inline constexpr unsigned long attach_ipu = 0xc008ed0a;
inline constexpr unsigned long set_ipu_id = 0xc008ed0e;
inline constexpr unsigned long stop_monitoring = 0xed22;
inline constexpr unsigned long icu_mailbox = 0xc008ed1f;
inline constexpr unsigned long start_monitoring = 0xed23;
inline constexpr unsigned long accumulate_errors = 0xed24;
inline constexpr unsigned long notify_reset = 0x4004ed2d;
inline constexpr unsigned long set_secondary_ipu_id = 0x4008ed2f;
inline constexpr unsigned long attach_host_buffer = 0xc008ed0b;
inline constexpr unsigned long detach_host_buffer = 0xc008ed0c;
inline constexpr unsigned long detach_all_host_buffers = 0xed12;
}  // namespace request

// open(2) flags for the device node: read-write, close-on-exec.
inline constexpr int device_open_flags = 0x80002;
// mmap(2) protection and flags: read-write; shared for the BAR; private, anonymous and
// populated for host buffers.
inline constexpr int map_read_write = 0x3;
inline constexpr int map_shared = 0x1;
inline constexpr int map_private_anonymous_populate = 0x8022;

}  // namespace ipu::driver
