// The program's start-up routine: returns when the application ends.
// Threads: the program's main thread, once.

#pragma once

namespace calvane::app {

// The process's exit status.
int run_application();

}  // namespace calvane::app
