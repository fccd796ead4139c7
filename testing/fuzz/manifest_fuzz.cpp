#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipu-platform/error.hpp"
#include "tarvex/manifest.hpp"

// Any text: a manifest or an error, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)tarvex::parse_host_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
