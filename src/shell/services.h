// What the page may ask of the shell itself. Only these services exist for
// it; every other "shell:" name is refused.
//
// Threads: pure functions; any thread.

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "krv/result.h"

namespace calvane::shell {

enum class Service { minimize, close, start_dragging, toggle_maximize, open_url };

inline constexpr std::string_view kServicePrefix = "shell:";

// The permitted service for a full call name such as "shell:minimize".
std::optional<Service> permitted_service(std::string_view call_name);

// "shell service 'maximize' is not permitted"
std::string refusal(std::string_view call_name);

// Only http, https, mailto and tel addresses are ever handed to the system,
// whoever asks: a page fault must never open a file or start a program.
krv::Result<void> check_openable_url(std::string_view url);

}  // namespace calvane::shell
