#include "audio/pulse_connection.h"

#include <cassert>
#include <chrono>
#include <thread>

namespace calvane::audio {
namespace {

// A busy server closes a new client's socket before the handshake (past its
// client limit) or refuses it while its queue of waiting connections is full;
// either passes within moments. (A server that is not there is refused
// alike, and so is asked again too.)
bool turned_away(int error) {
  return error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_CONNECTIONTERMINATED || error == PA_ERR_TIMEOUT;
}

constexpr int CONNECT_ATTEMPTS = 6;  // pauses of 20 to 320 ms, 620 ms in all
constexpr std::chrono::milliseconds FIRST_PAUSE{20};

}  // namespace

krv::Result<void> PulseConnection::open(const char* thread_name, StateHook on_state) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return krv::Error("cannot connect to the sound server (no main loop)");
  pa_threaded_mainloop_set_name(loop_, thread_name);
  Locked lock(*this);
  if (pa_threaded_mainloop_start(loop_) < 0)
    return krv::Error("cannot connect to the sound server (no event thread)");
  started_ = true;
  auto pause = FIRST_PAUSE;
  for (int attempt = 1;; ++attempt) {
    const int error = try_connect();
    if (error == 0) break;
    drop_context();
    if (!turned_away(error) || attempt == CONNECT_ATTEMPTS) {
      // libpulse's own words for a closed door ("Connection refused") say it
      // already; a connection dropped at once does not.
      const std::string said = error == PA_ERR_CONNECTIONTERMINATED
                                   ? "the server refused the connection " + std::to_string(attempt) +
                                         " times: " + pa_strerror(error)
                                   : pa_strerror(error);
      return krv::Error("cannot connect to the sound server (" + said + ")");
    }
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(pause);
    pa_threaded_mainloop_lock(loop_);
    pause *= 2;
  }
  hook_ = std::move(on_state);
  return krv::Ok{};
}

int PulseConnection::try_connect() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Calvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tovrin.Calvane");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Calvane", props);
  pa_proplist_free(props);
  if (!context_) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return pa_context_errno(context_);
  for (;;) {
    const pa_context_state_t s = pa_context_get_state(context_);
    if (s == PA_CONTEXT_READY) return 0;
    if (!PA_CONTEXT_IS_GOOD(s)) return pa_context_errno(context_);
    wait();
  }
}

void PulseConnection::on_state(pa_context* c, void* data) {
  auto* self = static_cast<PulseConnection*>(data);
  if (self->hook_) self->hook_(pa_context_get_state(c));
  self->signal();
}

void PulseConnection::drop_context() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseConnection::close() {
  if (!loop_) return;
  // The loop cannot stop itself: its owner must let go outside callbacks.
  assert(!(started_ && in_loop_thread()));
  if (started_) pa_threaded_mainloop_lock(loop_);
  drop_context();
  if (started_) {
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  started_ = false;
}

bool PulseConnection::finish(pa_operation* op) const {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

}  // namespace calvane::audio
