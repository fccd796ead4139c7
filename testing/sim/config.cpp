#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "ipu-sim/simulator.hpp"

namespace testing_support::sim {

namespace {

std::uint64_t parse_number(std::string_view text, std::string_view item) {
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("bad number in " + std::string(item));
  return value;
}

int parse_errno(std::string_view text, std::string_view item) {
  static constexpr std::pair<std::string_view, int> names[] = {
      {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},       {"ENXIO", ENXIO},
      {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
      {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ETIMEDOUT", ETIMEDOUT}};
  for (const auto& [name, number] : names) {
    if (name == text) return number;
  }
  return static_cast<int>(parse_number(text, item));
}

// Splits "a:b:c" into its fields.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto colon = text.find(':');
    out.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    text.remove_prefix(colon + 1);
  }
}

void apply(Config& config, std::string_view item) {
  const auto equals = item.find('=');
  const std::string_view key = item.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
  const bool has_value = equals != std::string_view::npos;
  Faults& faults = config.faults;
  auto flag = [&](bool& target) {
    if (has_value) throw std::invalid_argument("unexpected value in " + std::string(item));
    target = true;
  };
  if (key == "open-error" && has_value) {
    faults.open_error = parse_errno(value, item);
  } else if (key == "map-error" && has_value) {
    faults.map_error = parse_errno(value, item);
  } else if (key == "host-map-error" && has_value) {
    faults.host_buffer_map_error = parse_errno(value, item);
  } else if (key == "ioctl-error" && has_value) {
    const auto parts = fields(value);
    if (parts.size() != 3) throw std::invalid_argument("expected REQUEST:NTH:ERRNO in " + std::string(item));
    faults.ioctls.push_back({static_cast<unsigned long>(parse_number(parts[0], item)),
                             static_cast<std::uint32_t>(parse_number(parts[1], item)), parse_errno(parts[2], item)});
  } else if (key == "register" && has_value) {
    const auto parts = fields(value);
    if (parts.size() != 2) throw std::invalid_argument("expected OFFSET:VALUE in " + std::string(item));
    config.registers[static_cast<std::uint32_t>(parse_number(parts[0], item))] =
        static_cast<std::uint32_t>(parse_number(parts[1], item));
  } else if (key == "mailbox-reply" && has_value) {
    faults.mailbox_reply = static_cast<std::uint32_t>(parse_number(value, item));
  } else if (key == "tdi-status" && has_value) {
    const auto parts = fields(value);
    if (parts.size() > 2) throw std::invalid_argument("expected STATUS[:NTH] in " + std::string(item));
    faults.tdi = TdiFault{parts.size() == 2 ? static_cast<std::uint32_t>(parse_number(parts[1], item)) : 0,
                          static_cast<std::uint32_t>(parse_number(parts[0], item))};
  } else if (key == "mark-never-acknowledged") {
    flag(faults.mark_never_acknowledged);
  } else if (key == "credits-never-consumed") {
    flag(faults.credits_never_consumed);
  } else if (key == "autoloader-busy") {
    flag(faults.autoloader_stays_busy);
  } else if (key == "context-never-stops") {
    flag(faults.context_never_stops);
  } else {
    throw std::invalid_argument("unknown item " + std::string(item));
  }
}

}  // namespace

Config parse_config(std::string_view text) {
  Config config;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of(",; \t\n", start);
    const std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!item.empty()) apply(config, item);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return config;
}

}  // namespace testing_support::sim
