#include "audio/level_meter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "audio/realtime.h"

namespace calvane::audio {

std::vector<float> compute_bars(std::span<const float> samples, std::size_t count) {
  std::vector<float> bars(count, 0.0f);
  compute_bars_into(samples, bars);
  return bars;
}

void compute_bars_into(std::span<const float> samples, std::span<float> bars) {
  const std::size_t count = bars.size();
  std::fill(bars.begin(), bars.end(), 0.0f);
  const std::size_t len = samples.size();
  if (len == 0 || count == 0) return;
  const float seg = std::max(static_cast<float>(len) / static_cast<float>(count), 1.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = static_cast<std::size_t>(static_cast<float>(i) * seg);
    auto end = static_cast<std::size_t>(static_cast<float>(i + 1) * seg);
    end = std::min(std::max(end, start), len);
    float peak = 0.0f;
    for (std::size_t k = start; k < end; ++k) {
      const float a = std::fabs(samples[k]);
      if (a > peak) peak = a;  // false for NaN, so NaN is skipped
    }
    bars[i] = std::min(peak, 1.0f);
  }
}

namespace {

// JSON holds doubles, and 0.1f widened is 0.10000000149011612. The double
// nearest the float's shortest text is written back as that text; whole
// numbers are kept as integers so that they read 1, not 1.0.
ChannelMessage number(float v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::trunc(v) && std::fabs(v) < 1e15f) return static_cast<std::int64_t>(v);
  char buf[32];
  const auto text = std::to_chars(buf, buf + sizeof buf, v);
  double shortest = 0.0;
  std::from_chars(buf, text.ptr, shortest);
  return shortest;
}

}  // namespace

ChannelMessage to_json(const MeterFrame& frame) {
  ChannelMessage bars = ChannelMessage::array();
  for (const float bar : frame.bars) bars.push_back(number(bar));
  return {{"input", number(frame.input)}, {"output", number(frame.output)}, {"bars", std::move(bars)}};
}

MeterFrame MeterAccumulator::take_frame() {
  MeterFrame frame;
  frame.input =
      in_count == 0 ? 0.0f : static_cast<float>(std::sqrt(in_sum_sq / static_cast<double>(in_count)));
  if (!window.empty()) {
    float sum = 0.0f;
    for (float x : window) sum += x * x;
    frame.output = std::sqrt(sum / static_cast<float>(window.size()));
  }
  compute_bars_into(window, frame.bars);
  window.clear();
  in_sum_sq = 0.0;
  in_count = 0;
  return frame;
}

namespace {

constexpr std::chrono::milliseconds FORWARDER_PARK{100};

// By value: the detached thread's own shares, which keep both alive after the
// sender is gone.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void forward(std::shared_ptr<detail::MeterQueue> queue, std::shared_ptr<MeterChannel> channel) {
  // It formats JSON and takes the page bridge's lock: no business at the
  // engine thread's real-time priority.
  leave_realtime_scheduling();
  for (;;) {
    const bool closed = queue->closed.load(std::memory_order_acquire);
    // Only the newest of a backlog goes out; a frame sent before the close is
    // in the middle slot by now.
    if (queue->middle.load(std::memory_order_acquire) & detail::MeterQueue::FRESH) {
      queue->front = queue->middle.exchange(queue->front, std::memory_order_acq_rel) & 3u;
      // A page that is gone is not an error here.
      if (channel) channel->send(to_json(queue->slots[queue->front]));
    }
    if (closed) return;
    queue->wake.park(FORWARDER_PARK);
  }
}

}  // namespace

MeterSender MeterSender::start(std::shared_ptr<MeterChannel> channel) {
  MeterSender sender;
  auto queue = std::make_shared<detail::MeterQueue>();
  try {
    std::thread(forward, queue, std::move(channel)).detach();
    sender.queue_ = std::move(queue);
  } catch (const std::system_error&) {
  }
  return sender;
}

namespace {
void close(const std::shared_ptr<detail::MeterQueue>& queue) {
  if (!queue) return;
  queue->closed.store(true, std::memory_order_release);
  queue->wake.wake();
}
}  // namespace

MeterSender& MeterSender::operator=(MeterSender&& other) noexcept {
  if (this != &other) {
    close(queue_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

MeterSender::~MeterSender() { close(queue_); }

void MeterSender::send(const MeterFrame& frame) {
  if (!queue_) return;
  queue_->slots[queue_->back] = frame;
  queue_->back =
      queue_->middle.exchange(queue_->back | detail::MeterQueue::FRESH, std::memory_order_acq_rel) & 3u;
  queue_->wake.wake();
}

}  // namespace calvane::audio
