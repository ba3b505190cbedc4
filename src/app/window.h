// The application's declaration for the shell: identity, the main window,
// the embedded page and icons. Start-up adds the commands from the backend's
// registry.
//
// Threads: read by the shell on the main thread while it starts.

#pragma once

#include "krv/result.h"
#include "shell/shell.h"

namespace calvane::app {

// Everything but the commands and their handler.
krv::Result<shell::ShellConfig> application_config();

}  // namespace calvane::app
