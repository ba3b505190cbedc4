// Attaches a memory sink to the core's logger for the life of the object.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "krv/log.h"

namespace krv::testing {

// The defaulted comparison lets a test compare a whole vector of records in one expectation, level
// and text together.
struct Record {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const Record&) const = default;
};

class LogCapture {
 public:
  // The buffer holds 1000 messages; beyond that the oldest are dropped.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    krv::set_log_sinks({sink_}, spdlog::level::trace);
  }
  // Leaves the logger with an empty sink list instead of restoring the earlier sinks, so captures
  // should not be nested.
  ~LogCapture() { krv::set_log_sinks({}, spdlog::level::trace); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::vector<Record> out;
    // The payload is a view without a terminating NUL, so the text is copied by its range.
    for (const auto& m : sink_->last_raw())
      out.push_back({m.level, std::string(m.payload.begin(), m.payload.end())});
    return out;
  }

  // Records of one level, texts only.
  std::vector<std::string> texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& r : records()) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace krv::testing
