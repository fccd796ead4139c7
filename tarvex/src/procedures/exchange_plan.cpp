/*
 * Asks the c600 topology for a point-to-point plan of `count` words and renders the sender and
 * receiver words as two lines, written to a file or printed.
 */
#include "tarvex/exchange_plan.hpp"

#include <string_view>

#include <fmt/format.h>

#include "ipu-exchange/topology.hpp"
#include "ipu-platform/error.hpp"
#include "tarvex/files.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

std::string format_plan_row(std::span<const std::uint32_t> words) {
  std::string out;
  // Each word takes 11 characters: a space, "0x" and eight hex digits, e.g. {1, 255} gives "
  // 0x00000001 0x000000ff".
  out.reserve(words.size() * 11);
  for (std::uint32_t word : words) fmt::format_to(std::back_inserter(out), " 0x{:08x}", word);
  return out;
}

void run(const ExchangePlan& command) {
  const ipu::exchange::Plan plan =
      ipu::exchange::Topology::c600().point_to_point(command.sender, command.receiver, command.count);
  const std::string text = fmt::format("sender {}:{}\nreceiver {}:{}\n", command.sender, format_plan_row(plan.sender),
                                       command.receiver, format_plan_row(plan.receiver));
  if (command.output) {
    write_file(*command.output, text);
    print_line(fmt::format("sender={} receiver={} count={} output={}", command.sender, command.receiver,
                           command.count, display_path(*command.output)));
  } else {
    // One write keeps the two lines together among the log records.
    print_line(std::string_view(text).substr(0, text.size() - 1));
  }
}

}  // namespace tarvex
