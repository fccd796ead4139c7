#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "testing/elf_builder.hpp"
#include "testing/package_fixtures.hpp"
#include "testing/process.hpp"

// The three input files of a device run, written into a temporary directory.
namespace device_run_test {

// The environment of a run whose peak memory is measured: logs off; an allocation beyond 1 GiB
// fails instead of taking the machine, so a missing bound shows up as "out of memory" rather
// than as a stalled test; and freed memory is given back at once, so that the peak is the
// program's own.
inline std::map<std::string, std::string> bounded_env(const std::string& sim_trace = "") {
  std::string asan = "max_allocation_size_mb=1024:allocator_may_return_null=1:quarantine_size_mb=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
  std::map<std::string, std::string> env{{"TARVEX_LOG", "off"}, {"ASAN_OPTIONS", asan}};
  if (!sim_trace.empty()) env["TARVEX_SIM_TRACE"] = sim_trace;
  return env;
}

using testing_support::TempDir;

// A secondary bootloader of 0x400 bytes at 0x4c000, in an executable ELF file.
inline std::vector<std::uint8_t> bootloader_elf() {
  testing_support::ElfBuilder elf({.type = 2, .entry = 0x4c000});
  elf.add_load(0x4c000, std::vector<std::uint8_t>(0x400, 0x5b));
  return elf.build().bytes;
}

// A configuration image without register writes.
inline std::string empty_configuration() { return std::string("IPUCFG1\0\0\0\0\0", 12); }

// 64 small tiles: one loader batch.
inline ipu::package::Application one_batch_application() {
  return testing_support::loadable_application(std::vector<std::size_t>(64, 48), 14);
}

struct RunFiles {
  TempDir dir;
  std::string package = (dir / "app.tvx").string();
  std::string bootloader = (dir / "boot.elf").string();
  std::string configuration = (dir / "config.bin").string();
  std::string trace = (dir / "trace").string();

  explicit RunFiles(const ipu::package::Application& app) {
    app.write(ipu::package::File::create(package));
    const auto elf = bootloader_elf();
    testing_support::write_file(bootloader, std::string(elf.begin(), elf.end()));
    testing_support::write_file(configuration, empty_configuration());
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Runs a subcommand on these files against the simulated device, logs off, with the
  // simulator's trace in `trace`.
  testing_support::ProcessResult run(const std::string& subcommand, const std::vector<std::string>& args,
                                     const std::string& sim = "") const {
    std::vector<std::string> argv{subcommand, package, bootloader, configuration};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_tarvex_sim(argv, {{"TARVEX_LOG", "off"}, {"TARVEX_SIM", sim}, {"TARVEX_SIM_TRACE", trace}});
  }
};

// An attach request as "attach INDEX SIZE", with the outcome of a failed one.
inline std::string attach_line(const std::string& line) {
  unsigned index = 0;
  unsigned long size = 0;
  std::sscanf(line.c_str(), "ioctl 0xc008ed0b index=%u size=%lx", &index, &size);
  const std::size_t failed = line.find(" -> ");
  return fmt::format("attach {} 0x{:x}{}", index, size, failed == std::string::npos ? "" : line.substr(failed));
}

// The simulator's event lines after the loader released its transport, without sleeps, with runs
// of equal reads as one line and attach requests as attach_line shows them.
inline std::vector<std::string> trace_after_load(const std::string& trace_path) {
  std::istringstream in(testing_support::read_file(trace_path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("bootloader bytes=")) break;  // the device's end state follows
    if (line == "unmap host 0x2842000") {
      lines.clear();
      continue;
    }
    if (const std::size_t times = line.find(" times: "); times != std::string::npos) line = line.substr(times + 8);
    if (const std::size_t sleep = line.find("; sleep"); sleep != std::string::npos) line.resize(sleep);
    if (line.starts_with("sleep ")) continue;
    if (line.starts_with("ioctl 0xc008ed0b ")) line = attach_line(line);
    if (!line.starts_with("read ") || lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

// The device never saw a broken protocol rule and nothing was left open or mapped.
inline void expect_clean_device(const std::string& trace_path) {
  const std::string trace = testing_support::read_file(trace_path);
  EXPECT_EQ(trace.find("violation"), std::string::npos) << trace.substr(trace.find("bootloader bytes="));
  EXPECT_EQ(trace.find("leaked"), std::string::npos);
  EXPECT_NE(trace.find("attached at exit: none\n"), std::string::npos);
}

// The error report of an OS error under an operation text.
inline std::string os_report(const std::string& operation, const std::string& os) {
  return "Error: " + operation + ": " + os + "\n\nCaused by:\n    " + os + "\n";
}

// Whether the device node was ever opened.
inline bool device_opened(const std::string& trace_path) {
  return testing_support::read_file(trace_path).find("open ") != std::string::npos;
}

}  // namespace device_run_test
