// The programs' diagnostics sink: standard error.
//
// Threads: any thread may write, the engine's real-time thread included;
// the writer thread is the queue's only reader.

#pragma once

#include <chrono>

#include "base/diagnostics.h"

namespace calvane::audio {

// Standard error through a bounded queue and a writer thread of its own:
// writing a line never blocks and never allocates, so a standard error that
// nobody reads (a full pipe) holds up neither the audio nor a stop. Lines
// that find the queue full are dropped and counted; the writer reports the
// count once it gets through again. Lines longer than the queue's slots are
// cut.
Diagnostics stderr_diagnostics();

// Waits up to `timeout` for the queued lines to be written (before a program
// exits); false when they were not.
bool flush_stderr_diagnostics(std::chrono::milliseconds timeout);

}  // namespace calvane::audio
