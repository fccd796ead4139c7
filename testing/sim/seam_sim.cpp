// The driver's seam, served by the simulated device.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipu-driver/seam.hpp"
#include "ipu-sim/simulator.hpp"

namespace testing_support::sim {

namespace {

// The exit status of a run whose device saw a broken rule or was left something open or mapped,
// whatever the command's own status; one that no command of the program uses.
constexpr int kDeviceComplaintStatus = 3;

struct Holder {
  std::unique_ptr<Simulator> simulator;
  bool exit_on_complaints = false;
  // Runs as the process ends, after the command has released everything it made.
  ~Holder() {
    if (!simulator) return;
    const char* path = std::getenv("TARVEX_SIM_TRACE");
    if (path != nullptr && *path != '\0') {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << simulator->report();
    }
    const std::vector<std::string> complaints = simulator->complaints();
    if (!exit_on_complaints || complaints.empty()) return;
    std::fflush(stdout);
    for (const std::string& line : complaints) std::fprintf(stderr, "simulated device: %s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(kDeviceComplaintStatus);
  }
};

Holder& holder() {
  static Holder instance;
  return instance;
}

// The whole TARVEX_SIM value is parsed when the program starts, and the trace is written even
// when the device is never opened.
[[maybe_unused]] const bool kMadeAtStart = (simulator(), true);

}  // namespace

Simulator& simulator() {
  Holder& h = holder();
  if (!h.simulator) {
    const char* text = std::getenv("TARVEX_SIM");
    try {
      h.simulator = std::make_unique<Simulator>(parse_config(text == nullptr ? "" : text));
    } catch (const std::invalid_argument& error) {
      std::fprintf(stderr, "simulated device: bad TARVEX_SIM: %s\n", error.what());
      std::_Exit(70);
    }
  }
  return *h.simulator;
}

void exit_on_complaints() { holder().exit_on_complaints = true; }

Simulator& reset(Config config) {
  holder().simulator = std::make_unique<Simulator>(std::move(config));
  return *holder().simulator;
}

}  // namespace testing_support::sim

namespace ipu::driver::seam {

using testing_support::sim::simulator;

int open_device(const char* path, int flags) { return simulator().open(path, flags); }
int close_device(int fd) { return simulator().close(fd); }
int ioctl(int fd, unsigned long request, std::uintptr_t argument) { return simulator().ioctl(fd, request, argument); }
void* map(std::size_t length, int protection, int flags, int fd, std::int64_t offset) {
  return simulator().map(length, protection, flags, fd, offset);
}
int unmap(void* address, std::size_t length) { return simulator().unmap(address, length); }
std::uint32_t load32(const volatile std::uint32_t* address) { return simulator().load32(address); }
void store32(volatile std::uint32_t* address, std::uint32_t value) { simulator().store32(address, value); }
std::chrono::nanoseconds now() { return simulator().clock(); }
void sleep_microseconds(std::uint32_t microseconds) { simulator().sleep(microseconds); }
void memory_fence() { simulator().fence(); }
long page_size() { return simulator().page_size(); }
std::optional<std::uint64_t> available_memory() { return simulator().available_memory(); }

}  // namespace ipu::driver::seam
