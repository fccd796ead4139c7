#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipu-platform/log.hpp"
#include "testing/quiet_logs.hpp"

namespace testing_support {

// Captures the log records that pass `filter` as JSON objects while it lives; logging is quiet
// afterwards.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    namespace log = ipu::platform::log;
    log::Config config;
    config.json = true;
    config.colour = false;
    config.filter = *log::Filter::parse(filter);
    config.writer = [this](std::string_view record) { records_.push_back(nlohmann::json::parse(record)); };
    log::install(std::move(config));
  }
  ~LogCapture() { quiet_logs(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : records_) out.push_back(record["fields"]["message"]);
    return out;
  }
  const std::vector<nlohmann::json>& records() const { return records_; }
  // The fields of every record with this message, in order.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& record : records_) {
      if (record["fields"]["message"] == message) out.push_back(record["fields"]);
    }
    return out;
  }

 private:
  std::vector<nlohmann::json> records_;
};

}  // namespace testing_support
