/*
 * Runs the audio engine on a thread of its own and lets callers start, stop and query it under
 * engine_mutex_. A start gives the thread shared flags and a promise, waits for its report, and
 * keeps an EngineHandle only on success; afterwards stop, denoise, end and fault travel through
 * the flags. Device watching uses a separate watch_mutex_, so it does not wait for a slow engine
 * start.
 */
#include "backend/state.h"

#include <future>
#include <system_error>

namespace calvane {

void EngineHandle::stop() {
  // A moved-from handle has null flags, so its destructor does nothing here.
  if (!flags_) return;
  // The flag is raised before the wake; in the other order the thread could wake, see no stop and
  // go back to sleep.
  flags_->stop.store(true, std::memory_order_relaxed);
  if (!thread_.joinable()) return;
  flags_->wake.wake();
  thread_.join();
}

AppState::AppState() : AppState(audio::system_services()) {}

AppState::AppState(audio::EngineServices services) : services_(std::move(services)) {}

AppState::~AppState() { stop_engine(); }

krv::Result<void> AppState::start_engine(audio::EngineConfig config, std::shared_ptr<MeterChannel> meter) {
  std::lock_guard lock(engine_mutex_);
  if (engine_ && !engine_->ended()) return krv::Error("engine is already running");
  engine_.reset();  // one that stopped by itself: its thread is joined here
  last_fault_.clear();

  // Must come before the thread is created, because config is moved into the lambda there. The
  // future is likewise taken before the promise moves.
  auto flags = std::make_shared<audio::EngineFlags>(config.denoise);
  std::promise<krv::Result<void>> promise;
  std::future<krv::Result<void>> ready = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([services = services_, config = std::move(config), flags, meter = std::move(meter),
                          promise = std::move(promise)]() mutable {
      audio::ReadySender sender(std::move(promise));
      try {
        auto result = audio::run_engine(services, config, flags, meter, sender);
        if (!result) sender.send(std::move(result));
      } catch (...) {
        // An abnormal end: the sender goes unsent if nothing was reported,
        // which the start reads as "engine exited before starting".
      }
      // Pairs with the acquire load in ended(): whoever sees true also sees the fault text the
      // engine thread wrote before it.
      flags->ended.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return krv::Error("could not start the engine thread");
  }

  // Stays in place when the promise is destroyed unsent, since get() then throws future_error
  // instead of assigning.
  krv::Result<void> outcome = krv::Error("engine exited before starting");
  try {
    outcome = ready.get();
  } catch (const std::future_error&) {
  }
  if (!outcome) {
    // A std::thread destroyed while still joinable terminates the program, so a failed start joins
    // before returning.
    thread.join();
    return krv::Error(outcome.error().message());
  }
  engine_.emplace(std::move(flags), std::move(thread));
  return krv::Ok{};
}

void AppState::stop_engine() {
  std::lock_guard lock(engine_mutex_);
  std::optional<EngineHandle> handle = std::move(engine_);
  // Moving from an optional leaves it engaged with a moved-from handle. Without the reset, engine_
  // would still hold a value whose flags are null.
  engine_.reset();
  // Read before stop(), so only an engine that had already ended leaves a fault behind. It is kept
  // until the next start clears it.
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
  if (engine_ && engine_->ended()) last_fault_ = engine_->fault();
  return last_fault_;
}

krv::Result<audio::VirtualMicrophone> AppState::create_virtual_microphone() {
  auto server = sound_server_.get();
  if (!server) return server.take_error();
  auto made = server.value()->create_virtual_microphone();
  // A line either way: the page's message is gone once the window closes.
  if (!services_.diag) return made;
  if (!made) {
    services_.diag("[devices] virtual microphone not made: " + made.error().chain());
  } else {
    const std::string how = made->created ? "made" : "already there";
    services_.diag("[devices] virtual microphone " + how + ": '" + made->output + "' into '" + made->input +
                   "'");
  }
  return made;
}

krv::Result<void> AppState::watch_devices(std::shared_ptr<MeterChannel> channel) {
  std::lock_guard lock(watch_mutex_);
  // The old watch goes first, so if connecting or watching fails below, no watch is left at all.
  page_watch_.reset();
  auto server = sound_server_.get();
  if (!server) return server.take_error();
  auto watch = server.value()->watch([channel = std::move(channel)](const audio::ServerEvent& e) {
    if (auto message = device_change_json(e)) channel->send(std::move(*message));
  });
  if (!watch) return watch.take_error();
  page_watch_ = std::move(watch.value());
  return krv::Ok{};
}

// An input named "Mic" that disappears becomes {"change": "removed", "kind": "input", "name":
// "Mic"}. Changes to the defaults and a lost server concern no single device, so their kind and
// name are null.
std::optional<ChannelMessage> device_change_json(const audio::ServerEvent& event) {
  using Subject = audio::ServerEvent::Subject;
  ChannelMessage j;
  switch (event.subject) {
    case Subject::stream: return std::nullopt;
    case Subject::defaults:
    case Subject::lost:
      j["change"] = event.subject == Subject::lost ? "lost" : "defaults";
      j["kind"] = nullptr;
      j["name"] = nullptr;
      break;
    case Subject::device:
      j["change"] = event.change == audio::ServerChange::added     ? "added"
                    : event.change == audio::ServerChange::removed ? "removed"
                                                                   : "renamed";
      j["kind"] = event.direction == audio::Direction::input ? "input" : "output";
      j["name"] = event.device;
      break;
  }
  return j;
}

}  // namespace calvane
