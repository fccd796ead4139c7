#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "ipu-driver/device.hpp"
#include "ipu-driver/handshake.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/error.hpp"
#include "tarvex/device_preamble.hpp"
#include "tarvex/files.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

namespace driver = ipu::driver;

constexpr std::size_t kCommandPageSize = 0x1000;
constexpr std::uint32_t kDataPageIndex = 0;
constexpr std::uint32_t kCommandPageIndex = 1;
constexpr std::uint32_t kOutputPhases = 6;
// The start credit and the six output phases; the rest of the entry point's syncs go in bulk.
constexpr std::uint32_t kSinglePhaseCredits = 1 + kOutputPhases;

// Keeps the device from writing into pages that are about to be unmapped: whatever was attached
// is detached, data page before command page, on every path.
class OutputPageAttachments {
 public:
  explicit OutputPageAttachments(const driver::Device& device) : device_(device) {}

  void attach(const driver::HostBuffer& page, std::uint32_t index) {
    (index == kDataPageIndex ? data_ : command_)
        .emplace(driver::attach_host_page(device_, index, page.data(), page.size()));
  }
  void detach() noexcept {
    data_.reset();
    command_.reset();
  }

 private:
  const driver::Device& device_;
  // Released in reverse order: the data page first.
  std::optional<driver::BufferAttachment> command_;
  std::optional<driver::BufferAttachment> data_;
};

void check_output_slice(const RunOutput& command) {
  const std::uint64_t offset = command.page_offset;
  if (command.size == 0 || offset > command.page_size || command.size > command.page_size - offset)
    throw ipu::platform::Error("output slice is outside the attached host page");
}

// The pages are held to the rule of every host page before they are mapped.
void check_page_size(const RunOutput& command) {
  driver::check_host_buffer_size(command.page_size);
  driver::check_host_memory(std::uint64_t{command.page_size} + kCommandPageSize);
}

void step_output_phases(const driver::Device& device) {
  driver::credit_phases(device, kOutputPhases, {.settle_first = false, .context = driver::WaitContext::kOverError},
                        [](std::uint32_t phase) { return fmt::format("host output phase {}", phase); });
}

}  // namespace

void run(const RunOutput& command) {
  ipu::package::EntryPoint entry;
  LoadedRun loaded = run_device_preamble(device_run_paths(command), [&](const ipu::package::Application& app) {
    entry = choose_entry_point(app, command.entry);
    check_output_slice(command);
    check_page_size(command);
    return LoadPlan{.final_mark = 0};
  });
  const driver::Device& device = loaded.device;
  const driver::HostBuffer data_page(command.page_size);
  const driver::HostBuffer command_page(kCommandPageSize);
  OutputPageAttachments attachments(device);

  driver::release_application(device);
  driver::wait_credits_taken(device);
  attachments.attach(command_page, kCommandPageIndex);
  attachments.attach(data_page, kDataPageIndex);
  driver::give_credits(device, 1);
  if (entry.external_syncs < kSinglePhaseCredits)
    throw ipu::platform::Error("entry point has too few output phases");
  driver::give_credits(device, entry.external_syncs - kSinglePhaseCredits);
  step_output_phases(device);

  // A FIFO that no one reads must not hold the run with the pages attached.
  write_file(command.output, data_page.fenced_bytes().subspan(command.page_offset, command.size), OpenWait::kNoWait,
             StopLooks::kBetweenPieces);
  attachments.detach();
  print_line(fmt::format("entry={} outputBytes={} output={} directOutput=EXPERIMENTAL",
                         ipu::platform::name_escaped(entry.name), command.size,
                         display_path(command.output)));
}

}  // namespace tarvex
