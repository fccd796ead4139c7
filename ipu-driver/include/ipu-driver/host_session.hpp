#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-package/application.hpp"

namespace ipu::driver {

// Where one host page lies in the session's arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool operator==(const HostPageRange&) const = default;
};

using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// The longest output a host call may have. Output bytes between slices are zeros, so without a
// bound a package could make the host allocate any amount.
inline constexpr std::uint64_t kMaxCallOutput = std::uint64_t{1} << 30;
// The longest input a host call may have: the front end reads it whole before the call.
inline constexpr std::uint64_t kMaxCallInput = std::uint64_t{1} << 30;

// The greatest file_offset + size over `slices` (0 for none); nullopt when a sum overflows.
std::optional<std::uint64_t> slices_end(std::span<const ipu::package::HostSlice> slices);

// The slice walkers. The input must be exactly as long as the call's input slices reach.
void copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const ipu::package::HostCall& call,
                std::span<const std::uint8_t> input);
// Fills every output slice with 0xa5, so bytes the device never wrote are recognisable.
void poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages, const ipu::package::HostCall& call);
// Fences, then gathers the output slices; bytes no slice covers are 0, later slices win.
std::vector<std::uint8_t> copy_output(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                      const ipu::package::HostCall& call);

// Serves the named host calls of a running application through its host pages, laid out in one
// page-aligned arena. Releasing it detaches the attached pages, last attached first.
class HostSession {
 public:
  // Lays the pages out; nothing is attached yet.
  HostSession(const Device& device, ipu::package::HostExchange protocol);
  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  ~HostSession();

  // Mark 1, the gs2 handshake, attach, then the start credit.
  void start();
  // Detaches every host buffer of the device, then attaches the pages in attach order; a failed
  // attach detaches what this call attached before the error returns.
  void attach();
  // The first call of that name; nullptr when the package has none. Constant time: a run may name
  // every call of a large package.
  const ipu::package::HostCall* find_call(std::string_view name) const noexcept;
  // One host call: its output bytes.
  std::vector<std::uint8_t> invoke(std::string_view name, std::span<const std::uint8_t> input);
  // The same for a call already looked up with find_call; a null `call` is "unknown host call".
  std::vector<std::uint8_t> invoke(std::string_view name, const ipu::package::HostCall* call,
                                   std::span<const std::uint8_t> input);
  // Stages the call's input, poisoned outputs and command word, then fences.
  void prepare(const ipu::package::HostCall& call, std::span<const std::uint8_t> input);
  // One credit handshake per phase, then the gathered output.
  std::vector<std::uint8_t> drive(const ipu::package::HostCall& call);

  const ipu::package::HostExchange& protocol() const noexcept { return protocol_; }
  const HostPageMap& pages() const noexcept { return pages_; }
  const HostBuffer& storage() const noexcept { return storage_; }
  const std::vector<std::uint32_t>& attached_pages() const noexcept { return attached_pages_; }

 private:
  struct Layout {
    HostPageMap pages;
    std::size_t length = 0;
  };
  static Layout lay_out(const ipu::package::HostExchange& protocol);
  HostSession(const Device& device, ipu::package::HostExchange&& protocol, Layout layout);
  void write_command_word(std::uint32_t command);
  void detach_attached() noexcept;

  const Device* device_;
  ipu::package::HostExchange protocol_;
  HostPageMap pages_;
  HostBuffer storage_;
  std::vector<std::uint32_t> attached_pages_;
  // The first call of each name, viewing `protocol_`'s calls, which stay where they are when the
  // session moves.
  std::unordered_map<std::string_view, const ipu::package::HostCall*> calls_by_name_;
};

}  // namespace ipu::driver
