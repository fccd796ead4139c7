#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "ipu-sim/config.hpp"
#include "ipu-sim/event.hpp"

namespace testing_support::sim {

struct AttachedBuffer {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
};

// The device node as the kernel driver serves it: its descriptors, the configuration BAR and host
// memory mappings, the ioctl requests and the host buffers attached through them. Every call is
// handed to `record` as an event; a broken rule goes to `violation`.
class KernelSurface {
 public:
  using Report = std::function<void(std::string)>;
  using Record = std::function<void(Event)>;

  KernelSurface(const Config& config, Report violation, Record record)
      : config_(config), violation_(std::move(violation)), record_(std::move(record)) {}
  ~KernelSurface();
  KernelSurface(const KernelSurface&) = delete;
  KernelSurface& operator=(const KernelSurface&) = delete;

  int open(const char* path, int flags);
  int close(int fd);
  int ioctl(int fd, unsigned long request, std::uintptr_t argument);
  void* map(std::size_t length, int protection, int flags, int fd, std::int64_t offset);
  int unmap(void* address, std::size_t length);

  // The register offset that an access at `address` names, if it lies in the mapped BAR.
  std::optional<std::uint32_t> register_offset(const volatile std::uint32_t* address);
  // The 0x3044 write that must come before each attach.
  void arm_host_access() { host_access_armed_ = true; }

  std::size_t open_descriptors() const { return descriptors_.size(); }
  std::size_t live_mappings() const { return mappings_.size(); }
  const std::map<std::uint32_t, AttachedBuffer>& attached() const { return attached_; }
  // The host memory attached under `index`, as the device sees it (empty when none is).
  std::span<std::uint8_t> attached_memory(std::uint32_t index) const;
  bool ipu_attached() const { return ipu_attached_; }
  // The mapping (number, offset) that holds a host address; (0, 0) when none does.
  std::pair<std::uint32_t, std::uint64_t> locate(std::uint64_t address) const;
  // Whether `size` bytes from `address` lie inside one host memory mapping.
  bool host_memory(std::uint64_t address, std::uint64_t size) const;

 private:
  struct Mapping {
    std::size_t length = 0;
    bool bar = false;
    std::uint32_t number = 0;  // from 1, in the order mappings were made
  };

  int fail(Event& event, int error, int result = -1);
  // Records the mapping that ::mmap made for `event`, or its failure with `error`.
  void* keep_mapping(Event& event, void* address, int error);
  std::optional<IoctlFault> ioctl_fault(unsigned long request);
  int handle_ioctl(Event& event, unsigned long request, std::uintptr_t argument);
  void capture(Event& event, unsigned long request, std::uintptr_t argument);
  void attach(const Event& event);
  void describe_attach(Event& event) const;

  const Config& config_;
  Report violation_;
  Record record_;
  std::map<int, std::string> descriptors_;
  int next_descriptor_ = 100;
  std::map<std::uintptr_t, Mapping> mappings_;
  std::uint32_t mappings_made_ = 0;
  std::map<std::uint32_t, AttachedBuffer> attached_;
  // Indices whose detach the device failed: the host may unmap their memory (it cannot do more).
  std::set<std::uint32_t> detach_failed_;
  std::map<unsigned long, std::uint32_t> ioctl_counts_;
  bool ipu_attached_ = false;
  bool host_access_armed_ = false;
};

}  // namespace testing_support::sim
