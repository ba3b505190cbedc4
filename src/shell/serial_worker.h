// A thread that runs posted tasks one at a time, in the order posted.
//
// Threads: post() and stop() may be called from any thread, the worker's own
// included (a task may drop the last reference to the worker's owner).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace calvane::shell {

class SerialWorker {
 public:
  // Starts the thread; throws std::system_error when none can be started.
  SerialWorker();
  ~SerialWorker() { stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // False once stopped: the task is dropped.
  bool post(std::function<void()> task);
  // Drops the tasks not yet started and waits for the running one, unless
  // called from the worker itself, which then ends after that task. Idempotent.
  void stop();

 private:
  // Shared with the thread, so it outlives a worker destroyed by its own task.
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

}  // namespace calvane::shell
