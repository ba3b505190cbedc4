// Stand-in for the backend's AppState, so the shell's tests can run the real
// start-up routine without the audio engine: a fake engine that only streams
// meter-shaped frames until it is stopped.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace calvane {

class AppState {
 public:
  ~AppState() { stop(); }
  void stop() {
    std::lock_guard lock(engine);
    running.store(false);
    if (meter.joinable()) meter.join();
  }

  std::mutex engine;
  std::atomic<bool> running{false};
  std::thread meter;
};

}  // namespace calvane
