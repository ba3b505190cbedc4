// The application's declaration for the shell: identity, the main window,
// the embedded page and icons, and the commands the page may call.
#pragma once

#include <array>
#include <string_view>

#include "krv/result.h"
#include "shell/shell.h"

namespace calvane::app {

inline constexpr std::array<std::string_view, 5> kCommands = {
    "list_audio_devices", "start_engine", "stop_engine", "set_denoise_enabled", "engine_running",
};

// Everything but the command handler, which start-up adds.
krv::Result<shell::ShellConfig> application_config();

}  // namespace calvane::app
