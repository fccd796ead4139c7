#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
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

// The simulator's trace lines after the loader released its transport, without sleeps, runs of
// equal reads folded into one, attach requests shown as "attach INDEX SIZE".
inline std::vector<std::string> trace_after_load(const std::string& trace_path) {
  std::istringstream in(testing_support::read_file(trace_path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line == "unmap host 0x2842000") {
      lines.clear();
      continue;
    }
    if (line.starts_with("sleep ") || line.starts_with("violation") || line.starts_with("leaked")) continue;
    if (line.starts_with("ioctl 0xc008ed0b [")) {
      unsigned bytes[8] = {};
      std::sscanf(line.c_str() + 18, "%x %x %x %x %x %x %x %x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5], &bytes[6], &bytes[7]);
      line = fmt::format("attach {} 0x{:x}{}", bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24,
                         bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24,
                         line.ends_with("]") ? "" : line.substr(line.find(']') + 1));
    }
    if (!line.starts_with("read ") || lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

// The device never saw a broken protocol rule and nothing was left open or mapped.
inline void expect_clean_device(const std::string& trace_path) {
  if (!std::filesystem::exists(trace_path)) return;
  const std::string trace = testing_support::read_file(trace_path);
  EXPECT_EQ(trace.find("violation"), std::string::npos) << trace.substr(trace.find("violation") == std::string::npos ? 0 : trace.find("violation"));
  EXPECT_EQ(trace.find("leaked"), std::string::npos);
}

// The error report of an OS error under an operation text.
inline std::string os_report(const std::string& operation, const std::string& os) {
  return "Error: " + operation + ": " + os + "\n\nCaused by:\n    " + os + "\n";
}

// Whether the device node was ever opened.
inline bool device_opened(const std::string& trace_path) {
  return std::filesystem::exists(trace_path) && testing_support::read_file(trace_path).find("open ") != std::string::npos;
}

}  // namespace device_run_test
