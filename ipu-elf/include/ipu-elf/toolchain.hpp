#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-elf/inspect.hpp"
#include "ipu-platform/sha256.hpp"

namespace ipu::elf {

// The paths of one compiled kernel's build files.
struct KernelArtifact {
  std::filesystem::path gp{};
  std::filesystem::path object{};    // the kernel object
  std::filesystem::path metadata{};  // the metadata JSON

  // SHA-256 of the object file as stored now (read again from disk).
  platform::Digest digest() const;
  // Reads the object file again and inspects it.
  ObjectSummary inspect() const;
  // The same with the names as views of the bytes read.
  InspectedObject view() const;

  bool operator==(const KernelArtifact&) const = default;
};

// A compiled kernel with the inspection that checked its object, kept for the caller instead of
// being made again.
struct CompiledKernel {
  KernelArtifact artifact{};
  InspectedObject object{};
};

// The SDK's kernel compiler and object tool.
struct Toolchain {
  std::filesystem::path ipu_cc{};
  std::filesystem::path ipu_objdump{};
  std::string target{};

  // Touches no file: a missing SDK shows when a tool is run.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Runs ipu-cc, then ipu-objdump "extract" and "metadata", one after the other, writing
  // {name}.gp, {name}.o and {name}.json into `output_dir`, and checks the kernel object.
  KernelArtifact compile(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                         const std::string& name, const std::vector<std::string>& flags) const;
  // The same, handing back the check's inspection.
  CompiledKernel compile_inspected(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                   const std::string& name, const std::vector<std::string>& flags) const;

  bool operator==(const Toolchain&) const = default;
};

// A program to run directly (no shell), with the standard streams inherited except standard
// output when `standard_output` holds an open descriptor.
struct ToolCommand {
  std::filesystem::path program{};
  std::vector<std::string> arguments{};
  int standard_output = -1;
};

// Runs the command to its end. A failure to start or wait is Io; an unsuccessful end is Tool
// "{name} exited with {status}".
void run(const ToolCommand& command, std::string_view name);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace ipu::elf
