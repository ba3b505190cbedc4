// The core's leveled logging facade. The logger has no sink by default, so a
// record costs a level check and nothing else; tests and tools attach a sink.
//
// Threads: any thread may log, provided the attached sinks are the
// thread-safe kind; sinks are attached before work starts.

#pragma once

#include <memory>
#include <vector>

#include <spdlog/logger.h>

namespace krv {

// The process-wide logger of the noise suppression core ("krv").
spdlog::logger& log();

// Replace the sinks of the core's logger (empty: records go nowhere). Not
// thread-safe against concurrent logging; call it before starting work.
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

}  // namespace krv
