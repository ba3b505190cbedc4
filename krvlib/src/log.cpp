/*
 * Keeps one process-wide logger, created on first use; set_log_sinks replaces its sinks and level
 * in place, so references from log() stay valid.
 */
#include "krv/log.h"

namespace krv {

namespace {
std::shared_ptr<spdlog::logger>& instance() {
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("krv");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return logger;
}
}  // namespace

spdlog::logger& log() { return *instance(); }

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& l = instance();
  l->sinks() = std::move(sinks);
  l->set_level(level);
}

}  // namespace krv
