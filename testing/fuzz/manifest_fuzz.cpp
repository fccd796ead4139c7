#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "tarvex/manifest.hpp"

// Any text: a manifest or an error, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)tarvex::parse_host_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
