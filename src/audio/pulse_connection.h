// One libpulse context on a threaded main loop of its own: what the sound
// server's client and each stream are built on. Internal to the audio layer.
//
// Threads: the loop's thread runs every libpulse callback with the loop's
// lock held; any other thread takes the lock (Locked) before it touches the
// context or anything made on it.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

#include "krv/result.h"

namespace calvane::audio {

class PulseConnection {
 public:
  // Called on the loop's thread whenever the context's state changes, after
  // the connection is made.
  using StateHook = std::function<void(pa_context_state_t)>;

  PulseConnection() = default;
  ~PulseConnection() { close(); }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Starts the loop's thread (named `thread_name`) and connects as "Calvane"
  // to the server the environment names; never starts a server. A server
  // that turns the connection away (too many clients at once) is asked again
  // after a short, growing pause. Error: "cannot connect to the sound server
  // (<reason>)".
  krv::Result<void> open(const char* thread_name, StateHook on_state = {});
  // Disconnects and joins the loop's thread; no callback runs afterwards.
  // Not on the loop's thread.
  void close();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool in_loop_thread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }
  // Under the lock.
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // Wakes whoever waits under the lock; on the loop's thread.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }
  void wait() const { pa_threaded_mainloop_wait(loop_); }

  // Waits, under the lock, until `op` has finished; false when the server
  // failed it or the connection ended. Takes over the reference.
  bool finish(pa_operation* op) const;

  class Locked {
   public:
    explicit Locked(const PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  static void on_state(pa_context* c, void* data);
  // One try, under the lock: the context's error code on failure, else 0.
  int try_connect();
  void drop_context();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  StateHook hook_;
};

}  // namespace calvane::audio
