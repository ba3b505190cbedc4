// The backend's only shared state: one lock guarding the running engine's
// handle. Every engine command takes the lock for its whole duration (a start
// waits for the engine thread's report, a stop for its end); the engine
// thread never takes it, so waiting while holding it cannot deadlock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "audio/sound_server.h"
#include "backend/commands.h"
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
  // The engine thread has ended by itself (a fault) or after a stop.
  bool ended() const { return flags_->ended.load(std::memory_order_acquire); }
  // Why it stopped by itself; empty while it runs or after a requested stop.
  std::string fault() const { return ended() ? flags_->fault : std::string(); }

 private:
  std::shared_ptr<audio::EngineFlags> flags_;
  std::thread thread_;
};

class AppState {
 public:
  // The machine's audio devices; the built-in model is built by the first
  // engine start. Building it ahead kept about 40 MiB resident while the
  // window sat unused, to save that start 50-100 ms.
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
  // False once the engine has stopped by itself (a lost device or sound
  // server); a later start is then allowed.
  bool engine_running();
  // Why the last engine stopped by itself, until the next start; empty when
  // it did not.
  std::string engine_fault();

  // The virtual microphone on the sound server: made now, or the pair that is
  // already there.
  krv::Result<audio::VirtualMicrophone> create_virtual_microphone();
  // Tells the page on `channel` whenever a device comes, goes or is renamed,
  // the defaults change, or the server is lost (device_change_json). A new
  // call replaces the previous watch: a reloaded page watches afresh.
  krv::Result<void> watch_devices(std::shared_ptr<MeterChannel> channel);

  const audio::EngineServices& services() const { return services_; }

 private:
  audio::EngineServices services_;
  std::mutex engine_mutex_;
  std::optional<EngineHandle> engine_;
  std::string last_fault_;
  audio::SharedSoundServer sound_server_;
  std::mutex watch_mutex_;
  std::unique_ptr<audio::ServerWatch> page_watch_;
};

// One devices_changed message: {"change": "added" | "removed" | "renamed" |
// "defaults" | "lost", "kind": "input" | "output" | null, "name": text | null};
// nothing for the changes the page does not list (streams).
std::optional<ChannelMessage> device_change_json(const audio::ServerEvent& event);

}  // namespace calvane
