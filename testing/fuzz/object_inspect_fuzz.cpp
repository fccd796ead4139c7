#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// Any bytes: a summary and its JSON, or the library's own error. As object-inspect does it: the
// names as views, the JSON streamed piece by piece, here into a sink that counts and discards.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::size_t written = 0;
    ipu::elf::write_json(ipu::elf::view_object(std::span<const std::uint8_t>(data, size)),
                         [&](std::string_view piece) { written += piece.size(); });
    if (written == 0) __builtin_trap();  // a JSON document is never empty
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
