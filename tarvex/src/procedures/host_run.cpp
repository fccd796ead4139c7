#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu-driver/host_session.hpp"
#include "ipu-driver/stop.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/error.hpp"
#include "tarvex/device_preamble.hpp"
#include "tarvex/files.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

using FileTable = std::map<std::string, Path, std::less<>>;

// The later pair of a name counts.
FileTable file_table(const std::vector<std::pair<std::string, Path>>& pairs) {
  FileTable table;
  for (const auto& [name, path] : pairs) table[name] = path;
  return table;
}

// One byte more than the call takes: enough to see a wrong length, never a whole huge file. A
// call the session will refuse anyway (unknown, or beyond the largest input) needs no more than
// that byte.
std::size_t input_read_limit(const ipu::package::HostCall* call) {
  if (call == nullptr) return 1;
  const auto expected = ipu::driver::slices_end(call->inputs);
  if (!expected || *expected > ipu::driver::kMaxCallInput) return 1;
  return static_cast<std::size_t>(*expected) + 1;
}

std::vector<std::uint8_t> call_input(const ipu::package::HostCall* call, const FileTable& inputs,
                                     const std::string& name) {
  const auto file = inputs.find(name);
  if (file == inputs.end()) return {};
  // A FIFO whose writer has not come yet is waited for in poll, where a termination signal ends
  // the wait, not in open.
  return read_file(file->second, input_read_limit(call), OpenWait::kNoWait, StopLooks::kBetweenPieces);
}

void store_call_output(const FileTable& outputs, const std::string& name, const std::vector<std::uint8_t>& output) {
  if (const auto file = outputs.find(name); file != outputs.end()) {
    write_file(file->second, output, OpenWait::kNoWait, StopLooks::kBetweenPieces);
  } else if (!output.empty()) {
    throw ipu::platform::Error(
        fmt::format("call {} produced {} bytes without --output", ipu::platform::name_escaped(name), output.size()));
  }
}

}  // namespace

void run(const HostRun& command) {
  ipu::package::HostExchange protocol;
  FileTable inputs;
  FileTable outputs;
  LoadedRun loaded = run_device_preamble(device_run_paths(command), [&](const ipu::package::Application& app) {
    protocol = app.host_exchange;
    inputs = file_table(command.input);
    outputs = file_table(command.output);
    return LoadPlan{.final_mark = protocol.startup_mark};
  });
  ipu::driver::HostSession session(loaded.device, std::move(protocol));
  session.start();
  for (const std::string& name : command.calls) {
    ipu::driver::stop_if_signalled();
    const ipu::package::HostCall* call = session.find_call(name);
    const std::vector<std::uint8_t> input = call_input(call, inputs, name);
    store_call_output(outputs, name, session.invoke(name, call, input));
  }
  print_line(fmt::format("hostCalls={} directHostRun=PASS", loaded.app.entry_points.size()));
}

}  // namespace tarvex
