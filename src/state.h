// The backend's only shared state: one lock guarding the running engine's
// handle. Every engine command takes the lock for its whole duration (a start
// waits for the engine thread's report, a stop for its end); the engine
// thread never takes it, so waiting while holding it cannot deadlock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/engine.h"
#include "commands.h"
#include "krv/result.h"

namespace calvane {

// A running engine: its flags and its thread. Destroying it stops the engine.
class EngineHandle {
 public:
  EngineHandle(std::shared_ptr<audio::EngineFlags> flags, std::thread thread)
      : flags_(std::move(flags)), thread_(std::move(thread)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  ~EngineHandle() { stop(); }

  // Sets the stop flag, wakes the thread and joins it. Idempotent.
  void stop();
  void set_denoise(bool on) { flags_->denoise.store(on, std::memory_order_relaxed); }

 private:
  std::shared_ptr<audio::EngineFlags> flags_;
  std::thread thread_;
};

class AppState {
 public:
  // The machine's audio devices and the built-in model, which starts building
  // in the background at once: the first engine start then finds its
  // networks loaded.
  AppState();
  explicit AppState(audio::EngineServices services);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Starts an engine and waits for its start report. Errors: "engine is
  // already running", "engine exited before starting", or the engine's own
  // start error (device selection, stream set-up).
  krv::Result<void> start_engine(audio::EngineConfig config, std::shared_ptr<MeterChannel> meter);
  void stop_engine();
  // Ignored when no engine runs; a later start takes its own value.
  void set_denoise_enabled(bool enabled);
  bool engine_running();

  const audio::EngineServices& services() const { return services_; }

 private:
  audio::EngineServices services_;
  std::mutex engine_mutex_;
  std::optional<EngineHandle> engine_;
  std::thread warm_up_;
};

}  // namespace calvane
