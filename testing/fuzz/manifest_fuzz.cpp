/*
 * Feeds arbitrary text to tarvex::parse_host_manifest and accepts either a manifest or the
 * library's error. manifest_text writes a seed manifest from a host exchange, with one line for
 * the startup mark and command together, and one for each page, attach entry, call and slice.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ipu-package/application.hpp"
#include "ipu-platform/error.hpp"
#include "quiet_logs.hpp"
#include "tarvex/manifest.hpp"
#include "testing/hostile_inputs.hpp"
#include "testing/package_fixtures.hpp"

namespace {

// The manifest that describes `host`.
std::string manifest_text(const ipu::package::HostExchange& host) {
  // The seed mixes line forms: a trailing # comment after two spaces here, \r\n after call lines,
  // and a leading tab before slice lines.
  std::string text = fmt::format("IPU-HOST-EXCHANGE 1\nstartup-mark {}  # start\ncommand {} {}\n", host.startup_mark,
                                 host.command_page, host.command_offset);
  for (const auto& page : host.pages) text += fmt::format("page {} {}\n", page.index, page.size);
  for (const auto index : host.attach_order) text += fmt::format("attach {}\n", index);
  for (const auto& call : host.calls) {
    text += fmt::format("call {} {} {}\r\n", call.name, call.command, call.phases);
    // Pairs each keyword with a pointer to its slice list, so one loop writes inputs and outputs
    // alike. Slice fields go out as page, page offset, file offset, size.
    for (const auto& [kind, slices] : {std::pair{"input", &call.inputs}, std::pair{"output", &call.outputs}}) {
      for (const auto& s : *slices)
        text += fmt::format("\t{} {} {} {} {} {}\n", kind, call.name, s.page, s.page_offset, s.file_offset, s.size);
    }
  }
  return text;
}

}  // namespace

std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {fuzz_seeds::text_bytes(manifest_text(testing_support::small_application().host_exchange)),
          fuzz_seeds::text_bytes("IPU-HOST-EXCHANGE 1\n")};
}

// Page and slice sizes beyond 32 and 62 bits, which only the session may refuse, and 20,000
// calls of distinct names with their slices.
std::vector<fuzz_seeds::Bytes> harness_regressions() {
  return {fuzz_seeds::text_bytes("IPU-HOST-EXCHANGE 1\n"
                                 "page 0 4294967297\n"
                                 "page 1 18446744073709551615\n"
                                 "command 0 0\n"
                                 "call big 1 1\n"
                                 "input big 1 0 4611686018427387904 16\n"),
          fuzz_seeds::text_bytes(testing_support::many_calls_manifest(20'000))};
}

// Any text: a manifest or an error, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only the library's error is caught; any other exception escapes to the fuzzer as a failure.
  try {
    (void)tarvex::parse_host_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
