/*
 * Tasks pass through one mutex-guarded deque to a single thread, which sleeps until there is a
 * task or a stop; the stop flag is never cleared and wins over tasks still queued.
 */
#include "shell/serial_worker.h"

#include <utility>

namespace calvane::shell {

SerialWorker::SerialWorker() : thread_([queue = queue_] { loop(queue); }) {}

bool SerialWorker::post(std::function<void()> task) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->stopping) return false;
  queue_->tasks.push_back(std::move(task));
  queue_->cv.notify_one();
  return true;
}

void SerialWorker::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed unlocked: they may hold anything
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
    queue_->cv.notify_one();
  }
  if (!thread_.joinable()) return;
  // A thread cannot join itself; detached, it leaves the loop at its next check of stopping,
  // reading the queue that its lambda co-owns.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void SerialWorker::loop(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->cv.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->stopping) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    // Unlocked, so the task may itself call post() or stop().
    task();
  }
}

}  // namespace calvane::shell
