/*
 * Runs a package's host exchange over one page-aligned arena of host memory that holds every host
 * page. lay_out places the pages, attach hands them to the device in the protocol's order, and
 * start runs the handshake that frees the application and attaches the pages. Each invoke stages
 * the call's input slices, poisons its output slices, writes the command word, fences, drives the
 * call's credit phases, and then copies the output slices back. The session remembers which pages
 * it attached and detaches them in reverse order on failure, on a repeated attach and at
 * destruction.
 */
#include "ipu-driver/host_session.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ipu-driver/handshake.hpp"
#include "ipu-driver/seam.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/log.hpp"

namespace ipu::driver {

namespace {

using ipu::platform::name_escaped;

using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostSlice;

constexpr std::string_view kTarget = "ipu_driver";
// Output slices are filled with this before each call, so bytes the device leaves unwritten show
// this pattern rather than an earlier call's data.
constexpr std::uint8_t kOutputPoison = 0xa5;

std::size_t system_page_size() {
  const long size = seam::page_size();
  // lay_out rounds offsets with the mask ~(page_size - 1), which only works for a power of two
  // such as 4096.
  if (size <= 0 || !std::has_single_bit(static_cast<unsigned long>(size)))
    throw DriverError::invalid("invalid host page size");
  return static_cast<std::size_t>(size);
}

// The slice's place in the arena. The package rules keep every slice inside its page.
std::size_t arena_offset(const HostPageMap& pages, const HostSlice& slice, std::string_view missing) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) throw DriverError::invalid(std::string(missing));
  return page->second.offset + slice.page_offset;
}

// Also refuses a call whose slice end wraps past 64 bits, naming the call in the error.
std::uint64_t checked_end(const HostCall& call, std::span<const HostSlice> slices) {
  const auto end = slices_end(slices);
  if (!end)
    throw DriverError::invalid(fmt::format("host call {} slice exceeds 64-bit offsets", name_escaped(call.name)));
  return *end;
}

// The bytes `slices` copy or fill together, saturated.
std::uint64_t slice_bytes(std::span<const HostSlice> slices) {
  std::uint64_t total = 0;
  for (const HostSlice& slice : slices)
    if (__builtin_add_overflow(total, slice.size, &total)) return std::numeric_limits<std::uint64_t>::max();
  return total;
}

}  // namespace

// The end is the largest file_offset + size, gaps included: slices (0, 16) and (32, 8) give 40,
// and no slices give 0.
std::optional<std::uint64_t> slices_end(std::span<const HostSlice> slices) {
  std::uint64_t end = 0;
  for (const HostSlice& slice : slices) {
    std::uint64_t slice_end = 0;
    if (__builtin_add_overflow(slice.file_offset, slice.size, &slice_end)) return std::nullopt;
    end = std::max(end, slice_end);
  }
  return end;
}

// The walkers copy and fill in pieces, looking between them: a call may move a gigabyte each way.
void copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const HostCall& call,
                std::span<const std::uint8_t> input) {
  const std::uint64_t expected = checked_end(call, call.inputs);
  // The input must be exactly that long; bytes lying in gaps between slices are not copied.
  if (input.size() != expected)
    throw DriverError::invalid(fmt::format("{} expects {} bytes", name_escaped(call.name), expected));
  // One meter spans every slice, so many small slices share looks instead of each causing one.
  StopMeter meter;
  for (const HostSlice& slice : call.inputs) {
    std::uint8_t* const to = storage.data() + arena_offset(pages, slice, "missing input page");
    const std::uint8_t* const from = input.data() + slice.file_offset;
    meter.in_pieces(slice.size, [&](std::size_t done, std::size_t length) { std::memcpy(to + done, from + done, length); });
  }
}

void poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages, const HostCall& call) {
  StopMeter meter;
  for (const HostSlice& slice : call.outputs) {
    std::uint8_t* const to = storage.data() + arena_offset(pages, slice, "missing output page");
    meter.in_pieces(slice.size, [&](std::size_t done, std::size_t length) { std::memset(to + done, kOutputPoison, length); });
  }
}

std::vector<std::uint8_t> copy_output(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                      const HostCall& call) {
  StopMeter meter;
  std::vector<std::uint8_t> output;
  const std::uint64_t length = checked_end(call, call.outputs);
  output.reserve(length);
  // The vector is grown in metered pieces so zero-filling a large output also looks for signals;
  // gap bytes stay zero.
  meter.in_pieces(length, [&](std::size_t done, std::size_t piece) { output.resize(done + piece); });
  // The device's writes to the pages become visible to the reads below.
  seam::memory_fence();
  for (const HostSlice& slice : call.outputs) {
    const std::uint8_t* const from = storage.data() + arena_offset(pages, slice, "missing output page");
    std::uint8_t* const to = output.data() + slice.file_offset;
    meter.in_pieces(slice.size, [&](std::size_t done, std::size_t piece) { std::memcpy(to + done, from + done, piece); });
  }
  return output;
}

// Each page starts at the running end rounded up to the page size. With 4096-byte pages and sizes
// 100 then 5000, the pages cover 0–100 and 4096–9096, and the length is 9096. A repeated index
// keeps the last range. The total is checked against host memory before anything is allocated.
HostSession::Layout HostSession::lay_out(const HostExchange& protocol) {
  const std::size_t page_size = system_page_size();
  Layout layout;
  std::size_t offset = 0;
  for (const auto& page : protocol.pages) {
    check_host_buffer_size(page.size);
    std::size_t start = 0;
    std::size_t end = 0;
    if (__builtin_add_overflow(offset, page_size - 1, &start) ||
        __builtin_add_overflow(start & ~(page_size - 1), page.size, &end))
      throw DriverError::invalid("host page arena is too large");
    start &= ~(page_size - 1);
    layout.pages[page.index] = HostPageRange{.offset = start, .size = static_cast<std::size_t>(page.size)};
    offset = end;
  }
  check_host_memory(offset);
  layout.length = offset;
  return layout;
}

// std::move only casts; the move happens in the target constructor's initializer, after lay_out
// has read protocol.
HostSession::HostSession(const Device& device, HostExchange protocol)
    : HostSession(device, std::move(protocol), lay_out(protocol)) {}

HostSession::HostSession(const Device& device, HostExchange&& protocol, Layout layout)
    : device_(&device), protocol_(std::move(protocol)), pages_(std::move(layout.pages)), storage_(layout.length) {
  calls_by_name_.reserve(protocol_.calls.size());
  // The map points into protocol_.calls, so it is built only once protocol_ holds its final
  // contents; try_emplace keeps the first call of a name.
  for (const HostCall& call : protocol_.calls) calls_by_name_.try_emplace(call.name, &call);
}

// Taking attached_pages_ and leaving it empty means the moved-from session's destructor detaches
// nothing.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      protocol_(std::move(other.protocol_)),
      pages_(std::move(other.pages_)),
      storage_(std::move(other.storage_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      calls_by_name_(std::move(other.calls_by_name_)) {}

HostSession::~HostSession() { detach_attached(); }

void HostSession::detach_attached() noexcept {
  // Pages are detached in the reverse of attach order; detach_buffer ignores results, so this
  // cannot throw.
  for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index) device_->detach_buffer(*index);
  attached_pages_.clear();
}

void HostSession::attach() {
  IPU_INFO(kTarget, "attaching host exchange pages", {"pages", protocol_.attach_order.size()});
  // Detaching everything first lets a repeated attach start from a device with no buffers
  // attached.
  device_->detach_all_buffers();
  // Everything is detached now; a repeated attach starts its list afresh.
  attached_pages_.clear();
  for (const std::uint32_t index : protocol_.attach_order) {
    // A stop here throws outside the try, so pages attached so far stay listed and the destructor
    // detaches them.
    stop_if_signalled();
    const auto page = pages_.find(index);
    if (page == pages_.end()) throw DriverError::invalid(fmt::format("missing host page {}", index));
    try {
      // attach_host_page enables host access before each attachment; release hands detaching from
      // the returned attachment to this list.
      attached_pages_.push_back(
          attach_host_page(*device_, index, storage_.data() + page->second.offset, page->second.size).release());
    } catch (...) {
      detach_attached();
      throw;
    }
  }
}

// Order: enable host access, release the application, wait until it has taken the preloaded
// credits, attach the pages, then give one credit and wait until it is taken.
void HostSession::start() {
  IPU_INFO(kTarget, "starting host exchange session", {"startup_mark", protocol_.startup_mark});
  enable_host_access(*device_);
  release_application(*device_);
  wait_credits_taken(*device_);
  attach();
  give_credits(*device_, 1);
  IPU_INFO(kTarget, "host exchange session started");
}

std::vector<std::uint8_t> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  return invoke(name, find_call(name), input);
}

std::vector<std::uint8_t> HostSession::invoke(std::string_view name, const HostCall* call,
                                              std::span<const std::uint8_t> input) {
  // Calls are refused until attach has attached every page in attach_order.
  if (attached_pages_.size() != protocol_.attach_order.size()) throw DriverError::invalid("host session not attached");
  if (call == nullptr) throw DriverError::invalid(fmt::format("unknown host call {}", name_escaped(name)));
  prepare(*call, input);
  return drive(*call);
}

void HostSession::prepare(const HostCall& call, std::span<const std::uint8_t> input) {
  // Slices past 64-bit offsets and calls too long to stage are refused before any arena byte
  // changes.
  const std::uint64_t input_end = checked_end(call, call.inputs);
  if (input_end > kMaxCallInput)
    throw DriverError::invalid(fmt::format("host call {} input is too large", name_escaped(call.name)));
  const std::uint64_t output_end = checked_end(call, call.outputs);
  if (output_end > kMaxCallOutput)
    throw DriverError::invalid(fmt::format("host call {} output is too large", name_escaped(call.name)));
  const std::span<std::uint8_t> arena = storage_.bytes_mut();
  // Slices that name the same bytes on both sides copy them again each time, so a small package
  // could make one call move terabytes. Slices apart in the arena, or apart in the call's bytes,
  // stay within the arena plus those bytes, which the call holds anyway.
  if (slice_bytes(call.inputs) > arena.size() + input_end || slice_bytes(call.outputs) > arena.size() + output_end)
    throw DriverError::invalid(fmt::format("host call {} slices exceed the host memory", name_escaped(call.name)));
  // Input is copied first, then output slices are poisoned, then the command word is written; the
  // fence then publishes all of it.
  copy_input(arena, pages_, call, input);
  poison_output(arena, pages_, call);
  write_command_word(call.command);
  // The staged bytes reach the device before the first handshake.
  seam::memory_fence();
}

const HostCall* HostSession::find_call(std::string_view name) const noexcept {
  const auto found = calls_by_name_.find(name);
  return found == calls_by_name_.end() ? nullptr : found->second;
}

// Stored little-endian at command_offset in the command page: 0x11223344 becomes 44 33 22 11.
void HostSession::write_command_word(std::uint32_t command) {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) throw DriverError::invalid("missing command page");
  const std::uint8_t word[4] = {static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(command >> 8),
                                static_cast<std::uint8_t>(command >> 16), static_cast<std::uint8_t>(command >> 24)};
  std::memcpy(storage_.data() + page->second.offset + protocol_.command_offset, word, sizeof word);
}

std::vector<std::uint8_t> HostSession::drive(const HostCall& call) {
  IPU_INFO(kTarget, "invoking host exchange call", {"call", call.name}, {"command", call.command},
           {"phases", call.phases});
  // Each phase's time-out text names the call and the phase, for example "host call X phase 2/3".
  credit_phases(*device_, call.phases, {.settle_first = true, .context = WaitContext::kInTimeoutText},
                [&](std::uint32_t phase) {
                  return fmt::format("host call {} phase {}/{}", name_escaped(call.name), phase, call.phases);
                });
  // Output is read only after every phase has completed.
  std::vector<std::uint8_t> output = copy_output(storage_.bytes(), pages_, call);
  IPU_INFO(kTarget, "host exchange call completed", {"call", call.name}, {"output_bytes", output.size()});
  return output;
}

}  // namespace ipu::driver
