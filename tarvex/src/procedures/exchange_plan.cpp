#include "tarvex/exchange_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "ipu-exchange/topology.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/utf8.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

// Creates or truncates `path` and writes `text` whole; failures are the OS error alone.
void write_whole_file(const Path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ipu::platform::os_error(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw ipu::platform::os_error(error);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) throw ipu::platform::os_error(errno);
}

}  // namespace

std::string format_plan_row(std::span<const std::uint32_t> words) {
  std::string out;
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
    write_whole_file(*command.output, text);
    print_line(fmt::format("sender={} receiver={} count={} output={}", command.sender, command.receiver,
                           command.count, ipu::platform::lossy_utf8(command.output->native())));
  } else {
    // One write keeps the two lines together among the log records.
    print_line(std::string_view(text).substr(0, text.size() - 1));
  }
}

}  // namespace tarvex
