/*
 * Reads /proc/meminfo and returns its MemAvailable value in bytes, or nothing if the file cannot
 * be read or the line is absent or malformed.
 */
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "ipu-driver/host_buffer.hpp"

namespace ipu::driver {

// Only the first MemAvailable line counts: after optional spaces it must hold a decimal number
// followed by exactly " kB". E.g. "MemAvailable:   2048 kB" gives 2097152, and values above
// UINT64_MAX / 1024 are refused so the multiplication cannot overflow.
std::optional<std::uint64_t> mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    std::uint64_t kib = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (error != std::errc{} || std::string_view(rest, line.data() + line.size()) != " kB" || kib > UINT64_MAX / 1024)
      return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> system_available_memory() {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return mem_available(text);
}

}  // namespace ipu::driver
