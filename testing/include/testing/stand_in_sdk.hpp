#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace testing_support {

// Lays a stand-in SDK out in `root`: bin/ipu-cc and bin/ipu-objdump, copied from the built tools,
// whose "extract" run prints `object`.
void write_stand_in_sdk(const std::filesystem::path& root, const std::vector<std::uint8_t>& object = {});

// A temporary SDK folder whose bin/ holds the stand-in ipu-cc and ipu-objdump. The tools record
// their arguments, write the build files, and fail as a test asks.
class StandInSdk {
 public:
  StandInSdk();

  const std::filesystem::path& path() const { return root_.path(); }
  std::filesystem::path bin() const { return root_.path() / "bin"; }

  // What ipu-objdump's "extract" run prints (the kernel object), and its "metadata" run.
  void set_object(const std::vector<std::uint8_t>& bytes);
  void set_metadata(const std::string& text);
  // tool: "ipu-cc", "ipu-objdump", "ipu-objdump.extract" or "ipu-objdump.metadata";
  // behaviour: "exit N" or "signal N".
  void set_behaviour(const std::string& tool, const std::string& behaviour);
  // Every recorded run of "ipu-cc" or "ipu-objdump", oldest first, each its argument list.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const;

 private:
  TempDir root_;
};

}  // namespace testing_support
