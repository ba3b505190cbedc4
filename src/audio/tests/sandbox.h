// The private PulseAudio server of scripts/audio-sandbox, for real-component
// tests: one server per build tree, its client variables set in this process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace calvane::audio::testing {

class AudioSandbox {
 public:
  // Starts the server (or keeps a healthy one) and exports its client variables.
  static void start();
  static void stop();
  // Runs a shell command with the sandbox's variables; returns its standard output.
  static std::string run(const std::string& command, int* status = nullptr);
  static std::string dir();
};

// Checks `ready` until it holds or `limit` has passed; whether it held. For
// what happens in the server or another process (a stream opened, audio
// recorded), where the test has nothing to block on.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace calvane::audio::testing
