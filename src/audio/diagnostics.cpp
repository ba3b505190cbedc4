/*
 * Carries diagnostic lines to standard error without making the caller wait for the write. push
 * copies a line into a fixed slot of a lock-free queue and wakes a detached thread, which does the
 * blocking writes. The counters for queued and written lines tell flush_stderr_diagnostics when
 * the writer has caught up.
 */
#include "audio/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>
#include <boost/lockfree/queue.hpp>

#include "audio/realtime.h"
#include "base/wake_token.h"

namespace calvane::audio {
namespace {

constexpr std::size_t LINE_BYTES = 400;
constexpr std::size_t QUEUE_LINES = 128;

// A plain array and not a std::string, because the lock-free queue needs elements with trivial
// assignment and destruction.
struct Line {
  std::uint16_t size = 0;
  char text[LINE_BYTES];
};

// One per process, never destroyed: the writer may still be blocked in a
// write when the program exits.
struct StderrWriter {
  boost::lockfree::queue<Line, boost::lockfree::capacity<QUEUE_LINES>> queue;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> written{0};
  WakeToken wake;
  std::atomic<bool> started{false};

  void start() {
    // The exchange lets one caller create the thread, even when several push their first line at
    // once.
    if (started.exchange(true)) return;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  void push(std::string_view text) {
    start();
    Line line;
    // One byte stays free for the newline: a 500-byte line goes out as 399 bytes of text plus
    // '\n', filling the 400-byte slot.
    line.size = static_cast<std::uint16_t>(std::min(text.size(), LINE_BYTES - 1));
    std::memcpy(line.text, text.data(), line.size);
    line.text[line.size++] = '\n';
    if (queue.bounded_push(line)) {
      queued.fetch_add(1, std::memory_order_release);
      wake.wake();
    } else {
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(STDERR_FILENO, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // standard error closed: nothing to be done
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void run() {
    // Threads the engine starts do not keep its real-time priority.
    leave_realtime_scheduling();
    Line line;
    for (;;) {
      while (queue.pop(line)) {
        // Taking the count and zeroing it in one step reports each drop once, ahead of the next
        // line written.
        if (const auto n = dropped.exchange(0, std::memory_order_relaxed)) {
          const std::string note = "[diagnostics] " + std::to_string(n) + " lines dropped\n";
          write_all(note.data(), note.size());
        }
        write_all(line.text, line.size);
        written.fetch_add(1, std::memory_order_release);
      }
      wake.park(std::chrono::milliseconds(200));
    }
  }
};

StderrWriter& writer() {
  static auto* w = new StderrWriter;
  return *w;
}

}  // namespace

Diagnostics stderr_diagnostics() {
  return [](std::string_view line) { writer().push(line); };
}

bool flush_stderr_diagnostics(std::chrono::milliseconds timeout) {
  StderrWriter& w = writer();
  // The target is fixed on entry, so lines queued later do not prolong the wait.
  const auto target = w.queued.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (w.written.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace calvane::audio
