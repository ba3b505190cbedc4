// The engine thread's one-shot wake-up: wake() from any thread (the input
// callback among them) never blocks or allocates; a wake that comes while the
// engine is not parked makes its next park return at once. Several wakes
// before a park count as one.
#pragma once

#include <atomic>
#include <chrono>
#include <semaphore>

namespace calvane {

class WakeToken {
 public:
  void wake() noexcept {
    // The flag keeps the semaphore's count at most 1 (releasing past its
    // maximum is undefined).
    if (!posted_.exchange(true, std::memory_order_acq_rel)) sem_.release();
  }

  // Returns true when woken, false when the timeout passed.
  bool park(std::chrono::nanoseconds timeout) {
    if (!sem_.try_acquire_for(timeout)) return false;
    // An exchange, not a store: it reads the waker's write, so whatever the
    // waker published before waking is visible after the park.
    posted_.exchange(false, std::memory_order_acq_rel);
    return true;
  }

 private:
  std::binary_semaphore sem_{0};
  std::atomic<bool> posted_{false};
};

}  // namespace calvane
