/*
 * Runs at most one audio engine on its own thread. A start hands the thread shared flags and a
 * promise, then blocks on the matching future until the engine reports, and keeps the handle only
 * on success. Later calls reach the engine through those flags, under one mutex.
 */
#include "state.h"

#include <future>
#include <system_error>

#include "dsp/denoiser.h"

namespace calvane {

void EngineHandle::stop() {
  // Null once the handle has been moved from, so destroying the emptied one does nothing.
  if (!flags_) return;
  flags_->stop.store(true, std::memory_order_relaxed);
  if (!thread_.joinable()) return;
  flags_->wake.wake();
  thread_.join();
}

AppState::AppState() : AppState(audio::system_services()) {
  warm_up_ = std::thread([] { (void)dsp::make_builtin_model(); });
}

AppState::AppState(audio::EngineServices services) : services_(std::move(services)) {}

AppState::~AppState() {
  stop_engine();
  if (warm_up_.joinable()) warm_up_.join();
}

krv::Result<void> AppState::start_engine(audio::EngineConfig config,
                                         std::shared_ptr<MeterChannel> meter) {
  std::lock_guard lock(engine_mutex_);
  if (engine_ && !engine_->ended()) return krv::Error("engine is already running");
  engine_.reset();  // one that stopped by itself: its thread is joined here
  last_fault_.clear();

  auto flags = std::make_shared<audio::EngineFlags>(config.denoise);
  std::promise<krv::Result<void>> promise;
  std::future<krv::Result<void>> ready = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread(
        [services = services_, config = std::move(config), flags, meter = std::move(meter),
         promise = std::move(promise)]() mutable {
          audio::ReadySender sender(std::move(promise));
          try {
            auto result = audio::run_engine(services, std::move(config), flags, std::move(meter),
                                            sender);
            if (!result) sender.send(std::move(result));
          } catch (...) {
            // An abnormal end: the sender goes unsent if nothing was reported,
            // which the start reads as "engine exited before starting".
          }
          // Reached after a normal return and after a swallowed exception alike, so an engine that
          // died by itself no longer counts as running.
          flags->ended.store(true, std::memory_order_release);
        });
  } catch (const std::system_error&) {
    return krv::Error("could not start the engine thread");
  }

  // Stands when the promise is destroyed unfulfilled, because get() then throws future_error.
  krv::Result<void> outcome = krv::Error("engine exited before starting");
  try {
    outcome = ready.get();
  } catch (const std::future_error&) {
  }
  if (!outcome) {
    // Destroying a joinable std::thread would terminate the process.
    thread.join();
    return krv::Error(outcome.error().message());
  }
  engine_.emplace(std::move(flags), std::move(thread));
  return krv::Ok{};
}

void AppState::stop_engine() {
  std::lock_guard lock(engine_mutex_);
  std::optional<EngineHandle> handle = std::move(engine_);
  // A moved-from optional still holds a value, so it is emptied explicitly.
  engine_.reset();
  // Checked before stop(), so only an engine that had already ended leaves its fault here, not one
  // ended by this request.
  if (handle && handle->ended()) last_fault_ = handle->fault();
  if (handle) handle->stop();
}

void AppState::set_denoise_enabled(bool enabled) {
  std::lock_guard lock(engine_mutex_);
  if (engine_) engine_->set_denoise(enabled);
}

bool AppState::engine_running() {
  std::lock_guard lock(engine_mutex_);
  return engine_.has_value() && !engine_->ended();
}

std::string AppState::engine_fault() {
  std::lock_guard lock(engine_mutex_);
  // An engine that ended by itself stays in engine_ until the next start or stop, so its fault can
  // still be fetched.
  if (engine_ && engine_->ended()) last_fault_ = engine_->fault();
  return last_fault_;
}

}  // namespace calvane
