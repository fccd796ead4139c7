#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-platform/error.hpp"
#include "tarvex/device_preamble.hpp"
#include "tarvex/files.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

namespace driver = ipu::driver;
namespace reg = ipu::driver::reg;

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
    device_.write_config(reg::kHostAccess, reg::kHostAccessEnable);
    (index == kDataPageIndex ? data_ : command_).emplace(device_, index, page.data(), page.size());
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

void wait_gs2(const driver::Device& device) { device.wait_mark(reg::kGs2, 0, driver::kMarkTimeout); }

void credit(const driver::Device& device, std::uint32_t credits) {
  device.write_config(reg::kGs2, credits);
  wait_gs2(device);
}

void step_output_phases(const driver::Device& device) {
  for (std::uint32_t phase = 0; phase < kOutputPhases; ++phase) {
    device.write_config(reg::kGs2, 1);
    try {
      wait_gs2(device);
    } catch (const driver::DriverError& error) {
      throw ipu::platform::context(fmt::format("host output phase {}", phase), error);
    }
  }
}

}  // namespace

void run(const RunOutput& command) {
  ipu::package::EntryPoint entry;
  LoadedRun loaded = run_device_preamble(
      DeviceRunPaths{command.package, command.bootloader, command.configuration, command.device},
      [&](const ipu::package::Application& app) -> std::uint32_t {
        entry = choose_entry_point(app, command.entry);
        check_output_slice(command);
        check_page_size(command);
        return 0;
      });
  const driver::Device& device = loaded.device;
  const driver::HostBuffer data_page(command.page_size);
  const driver::HostBuffer command_page(kCommandPageSize);
  OutputPageAttachments attachments(device);

  device.set_mark(1);
  wait_gs2(device);
  attachments.attach(command_page, kCommandPageIndex);
  attachments.attach(data_page, kDataPageIndex);
  credit(device, 1);
  if (entry.external_syncs < kSinglePhaseCredits)
    throw ipu::platform::Error("entry point has too few output phases");
  credit(device, entry.external_syncs - kSinglePhaseCredits);
  step_output_phases(device);

  write_file(command.output, data_page.fenced_bytes().subspan(command.page_offset, command.size));
  attachments.detach();
  print_line(fmt::format("entry={} outputBytes={} output={} directOutput=EXPERIMENTAL", entry.name, command.size,
                         display_path(command.output)));
}

}  // namespace tarvex
