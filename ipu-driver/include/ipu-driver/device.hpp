#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "ipu-driver/error.hpp"
#include "ipu-driver/registers.hpp"

namespace ipu::driver {

// A request or reply of the ICU mailbox.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  bool operator==(const MailboxMessage&) const = default;
};

// The ICU mailbox ioctl argument, a kernel interface: two addresses of MailboxMessage.
struct MailboxArgument {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
static_assert(sizeof(MailboxArgument) == 16);

// HSP mark and host handshake waits.
inline constexpr std::chrono::nanoseconds kMarkTimeout = std::chrono::seconds(10);

// An open device node descriptor; closed when released.
class DeviceDescriptor {
 public:
  explicit DeviceDescriptor(int fd) noexcept : fd_(fd) {}
  DeviceDescriptor(DeviceDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DeviceDescriptor& operator=(DeviceDescriptor&&) = delete;
  ~DeviceDescriptor();
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The shared mapping of the configuration BAR; unmapped when released.
class ConfigMapping {
 public:
  explicit ConfigMapping(void* address) noexcept : address_(static_cast<std::uint8_t*>(address)) {}
  ConfigMapping(ConfigMapping&& other) noexcept : address_(std::exchange(other.address_, nullptr)) {}
  ConfigMapping& operator=(ConfigMapping&&) = delete;
  ~ConfigMapping();
  std::uint8_t* get() const noexcept { return address_; }

 private:
  std::uint8_t* address_;
};

// One opened and attached IPU: the device node and its configuration BAR. Releasing it unmaps
// the BAR, then closes the node; it neither detaches host buffers nor resets the device.
//
// Its operations are defined beside the part of the runtime that uses them:
//   device.cpp       opening, initialisation, configuration replay, BAR registers, HSP marks,
//                    the ICU mailbox and the ioctl calls
//   host_buffer.cpp  attaching and detaching host buffers
//   loader.cpp       waiting for the hardware autoloader
//   tile_debug.cpp   the tile debug window: its registers, context stops, instructions and the
//                    tile reads built on them
class Device {
 public:
  // Opens the node read-write and close-on-exec, maps the BAR and attaches the IPU.
  static Device open(std::string_view path);

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) = delete;

  int fd() const noexcept { return fd_.get(); }
  std::uint8_t* config() const noexcept { return config_.get(); }

  // Stop monitoring, ICU reset, start monitoring, accumulate errors, notify reset, secondary
  // IPU ID.
  void initialize() const;
  // Applies a configuration image ("IPUCFG1\0", count, then count offset/value pairs).
  void replay_configuration(std::span<const std::uint8_t> image) const;

  static void check_offset(std::uint32_t offset);
  std::uint32_t read_config(std::uint32_t offset) const;
  void write_config(std::uint32_t offset, std::uint32_t value) const;

  // Writes a 16-bit HSP mark into gs1.
  void set_mark(std::uint32_t mark) const;
  // Polls the low 16 bits of a register every 100 us until they equal `expected`.
  void wait_mark(std::uint32_t register_offset, std::uint32_t expected, std::chrono::nanoseconds timeout) const;
  // Polls the autoloader register every 100 us until its busy bit clears.
  void wait_autoloader(std::chrono::nanoseconds timeout) const;

  MailboxMessage mailbox(const MailboxMessage& request) const;

  void ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation) const;
  void ioctl_pointer(unsigned long request, const void* value, std::string_view operation) const;

  // Host buffers.
  void attach_buffer(std::uint32_t index, const std::uint8_t* address, std::size_t size) const;
  void detach_buffer(std::uint32_t index) const noexcept;
  void detach_all_buffers() const;

  // Tile debug window: sixteen registers per physical tile.
  std::uint32_t read_tile_debug(std::uint16_t physical_tile, std::uint32_t register_index) const;
  void write_tile_debug(std::uint16_t physical_tile, std::uint32_t register_index, std::uint32_t value) const;
  std::uint32_t tile_context_state(std::uint16_t physical_tile, std::uint32_t context) const;
  void execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context, std::uint32_t instruction) const;

  // Runs `operation` (returning u32) with the context stopped, then puts the context back, also
  // when the operation failed; an error while putting it back replaces the result.
  template <class Operation>
  std::uint32_t with_tile_context(std::uint16_t physical_tile, std::uint32_t context, bool inactive_is_quiescent,
                                  Operation&& operation) const {
    const StoppedContext stopped = stop_tile_context(physical_tile, context, inactive_is_quiescent);
    std::uint32_t result = 0;
    std::exception_ptr failure;
    try {
      result = operation();
    } catch (...) {
      failure = std::current_exception();
    }
    restore_tile_context(physical_tile, stopped);
    if (failure) std::rethrow_exception(failure);
    return result;
  }
  template <class Operation>
  std::uint32_t with_stopped_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                          Operation&& operation) const {
    return with_tile_context(physical_tile, context, false, std::forward<Operation>(operation));
  }

  std::uint32_t read_tile_word(std::uint16_t physical_tile, std::uint32_t address) const;
  std::uint32_t read_tile_word_from_context(std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address,
                                            bool inactive_is_quiescent) const;
  std::uint32_t read_tile_m_register(std::uint16_t physical_tile, std::uint32_t context,
                                     std::uint32_t register_index) const;
  std::uint32_t read_tile_worker_status(std::uint16_t physical_tile, std::uint32_t context) const;
  std::uint32_t read_tile_program_counter(std::uint16_t physical_tile, std::uint32_t context) const;
  void set_break_on_sync(std::uint16_t physical_tile, bool enabled) const;

 private:
  Device(DeviceDescriptor fd, ConfigMapping config) noexcept : fd_(std::move(fd)), config_(std::move(config)) {}

  struct StoppedContext {
    bool stopped_here = false;
    std::uint32_t context_bit = 0;
    std::uint32_t old_run_break = 0;
  };
  StoppedContext stop_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                   bool inactive_is_quiescent) const;
  void restore_tile_context(std::uint16_t physical_tile, const StoppedContext& stopped) const;

  // Declared in creation order, so the BAR is unmapped before the node is closed.
  DeviceDescriptor fd_;
  ConfigMapping config_;
};

// Blocks every signal of the calling thread; the old mask is not kept.
void block_device_interrupt_signals();

// The little-endian u32 at `offset`; Invalid "truncated data" when fewer than four bytes remain.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace ipu::driver
