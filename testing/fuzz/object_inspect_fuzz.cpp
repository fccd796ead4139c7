#include <cstddef>
#include <cstdint>
#include <span>

#include "elf_seeds.hpp"
#include "ipu-elf/inspect.hpp"
#include "ipu-platform/error.hpp"
#include "testing/quiet_logs.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records are built down to debug level, so their formatting is exercised, and then dropped.
  testing_support::quiet_logs("debug");
  fuzz_seeds::write_if_asked([] { return fuzz_seeds::objects(); }, fuzz_seeds::hostile_objects);
  return 0;
}

// Any bytes: a summary and its JSON, or the library's own error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto summary = ipu::elf::inspect_object(std::span<const std::uint8_t>(data, size));
    (void)ipu::elf::to_json(summary);
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
