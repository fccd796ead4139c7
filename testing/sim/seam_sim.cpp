// The driver's seam, served by the simulated device.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu-driver/seam.hpp"
#include "ipu-sim/simulator.hpp"

namespace testing_support::sim {

namespace {

// The exit status of a run whose device saw a broken rule or was left something open or mapped,
// whatever the command's own status; one that no command of the program uses.
constexpr int kDeviceComplaintStatus = 3;
// The exit status of a run in which the simulator itself failed (a bad TARVEX_SIM, a trace it
// could not write, memory it could not get): what the run showed cannot be trusted.
constexpr int kSimulatorFailureStatus = 70;

// Takes its text in two parts, so that it needs no memory of its own to say it ran out of memory.
[[noreturn]] void simulator_failed(std::string_view why, std::string_view detail = {}) {
  std::fflush(stdout);
  std::fprintf(stderr, "simulated device: %.*s%.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::_Exit(kSimulatorFailureStatus);
}

// `path` created for writing on a descriptor above the standard streams: the program starts
// with the trace open, and one of its standard streams may be closed, whose number the trace
// would otherwise take and the program's writes to that stream would then fill.
std::FILE* create_above_standard_streams(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int low = fd;
    fd = ::fcntl(low, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(low);
    errno = error;
  }
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

// The trace file, written as the run goes: the calls' lines as they come, then the report.
class TraceFile {
 public:
  explicit TraceFile(const char* path) : path_(path), file_(create_above_standard_streams(path)) {
    if (file_ == nullptr) error_ = errno;
  }
  ~TraceFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  void write(std::string_view text) {
    if (error_ != 0 || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) error_ = errno != 0 ? errno : EIO;
  }
  // The reason when the file could not be written whole.
  std::optional<std::string> close() {
    if (file_ != nullptr) {
      if (std::fflush(file_) != 0 && error_ == 0) error_ = errno;
      if (std::fclose(std::exchange(file_, nullptr)) != 0 && error_ == 0) error_ = errno;
    }
    if (error_ == 0) return std::nullopt;
    return fmt::format("cannot write the trace {}: {}", path_, std::strerror(error_));
  }

 private:
  std::string path_;
  std::FILE* file_;
  int error_ = 0;
};

struct Holder {
  std::optional<TraceFile> trace;
  std::unique_ptr<Simulator> simulator;
  bool exit_on_complaints = false;
  // Runs as the process ends, after the command has released everything it made.
  ~Holder() {
    if (!simulator) return;
    std::optional<std::string> trace_failure;
    if (trace) {
      simulator->finish_trace();
      trace->write(simulator->report());
      trace_failure = trace->close();
    }
    const std::vector<std::string> complaints = simulator->complaints();
    if (exit_on_complaints && !complaints.empty()) {
      std::fflush(stdout);
      for (const std::string& line : complaints) std::fprintf(stderr, "simulated device: %s\n", line.c_str());
      std::fflush(stderr);
    }
    // A check that reads the trace would find nothing and pass.
    if (trace_failure) simulator_failed(*trace_failure);
    if (exit_on_complaints && !complaints.empty()) std::_Exit(kDeviceComplaintStatus);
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
    Config config;
    try {
      config = parse_config(text == nullptr ? "" : text);
    } catch (const std::invalid_argument& error) {
      simulator_failed("bad TARVEX_SIM: ", error.what());
    }
    // The program keeps no call: it counts, keeps the device's state, and streams its trace.
    config.keep_calls = false;
    h.simulator = std::make_unique<Simulator>(std::move(config));
    const char* path = std::getenv("TARVEX_SIM_TRACE");
    if (path != nullptr && *path != '\0') {
      TraceFile& trace = h.trace.emplace(path);
      h.simulator->stream_trace([&trace](std::string_view text) { trace.write(text); });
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

namespace {

// Runs one call of the seam on the simulator. Memory the simulator cannot get for its own
// records is its own failure, never the host's: the run ends there, before a half-made record
// could blame the host.
template <typename Call>
auto simulated(const char* what, Call call) {
  try {
    return call(testing_support::sim::simulator());
  } catch (const std::bad_alloc&) {
    testing_support::sim::simulator_failed("the simulator ran out of memory in ", what);
  }
}

}  // namespace

int open_device(const char* path, int flags) {
  return simulated("open", [&](auto& s) { return s.open(path, flags); });
}
int close_device(int fd) {
  return simulated("close", [&](auto& s) { return s.close(fd); });
}
int ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  return simulated("ioctl", [&](auto& s) { return s.ioctl(fd, request, argument); });
}
void* map(std::size_t length, int protection, int flags, int fd, std::int64_t offset) {
  return simulated("mmap", [&](auto& s) { return s.map(length, protection, flags, fd, offset); });
}
int unmap(void* address, std::size_t length) {
  return simulated("munmap", [&](auto& s) { return s.unmap(address, length); });
}
std::uint32_t load32(const volatile std::uint32_t* address) {
  return simulated("a register read", [&](auto& s) { return s.load32(address); });
}
void store32(volatile std::uint32_t* address, std::uint32_t value) {
  simulated("a register write", [&](auto& s) { s.store32(address, value); });
}
std::chrono::nanoseconds now() { return testing_support::sim::simulator().clock(); }
void sleep_microseconds(std::uint32_t microseconds) {
  simulated("a sleep", [&](auto& s) { s.sleep(microseconds); });
}
void memory_fence() {
  simulated("a memory fence", [](auto& s) { s.fence(); });
}
long page_size() { return testing_support::sim::simulator().page_size(); }
std::optional<std::uint64_t> available_memory() { return testing_support::sim::simulator().available_memory(); }

}  // namespace ipu::driver::seam
