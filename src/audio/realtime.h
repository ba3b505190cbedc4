// Real-time scheduling for the audio path where the system grants it: at
// normal priority a busy machine leaves the engine and stream threads waiting
// long enough for the output to skip and the latency to climb.
#pragma once

namespace calvane::audio {

// Just below the priority sound servers customarily take, so the server still
// comes first.
inline constexpr int REALTIME_PRIORITY = 4;

// Moves the calling thread to round-robin real-time scheduling at
// REALTIME_PRIORITY; threads it creates afterwards inherit it. Where the
// system refuses (no privilege, no real-time allowance), nothing changes and
// the answer is false.
bool request_realtime_scheduling();

// Back to the ordinary time-sharing class, for long plain work on a thread
// that holds real-time priority.
void leave_realtime_scheduling();

}  // namespace calvane::audio
