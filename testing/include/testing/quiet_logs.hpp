#pragma once

#include <string_view>
#include <utility>

#include "ipu-platform/log.hpp"

namespace testing_support {

// Installs a subscriber that writes nothing. Records `filter` enables are still built, so their
// formatting runs; by default none is.
inline void quiet_logs(std::string_view filter = "off") {
  ipu::platform::log::Config config;
  config.filter = *ipu::platform::log::Filter::parse(filter);
  config.writer = [](std::string_view) {};
  ipu::platform::log::install(std::move(config));
}

}  // namespace testing_support
