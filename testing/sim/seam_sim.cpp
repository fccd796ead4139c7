// The driver's seam, served by the simulated device.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "ipu-driver/seam.hpp"
#include "ipu-sim/simulator.hpp"

namespace testing_support::sim {

namespace {

struct Holder {
  std::unique_ptr<Simulator> simulator;
  ~Holder() {
    const char* path = std::getenv("TARVEX_SIM_TRACE");
    if (simulator && path != nullptr && *path != '\0') {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << simulator->report();
    }
  }
};

Holder& holder() {
  static Holder instance;
  return instance;
}

// The whole TARVEX_SIM value is parsed when the program starts, and the trace is written even
// when the device is never opened.
[[maybe_unused]] const bool made_at_start = (simulator(), true);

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

}  // namespace ipu::driver::seam
