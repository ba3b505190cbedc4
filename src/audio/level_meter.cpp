#include "audio/level_meter.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

namespace calvane::audio {

std::vector<float> compute_bars(std::span<const float> samples, std::size_t count) {
  std::vector<float> bars(count, 0.0f);
  const std::size_t len = samples.size();
  if (len == 0 || count == 0) return bars;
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
    bars[i] = std::min(peak * BAR_GAIN, 1.0f);
  }
  return bars;
}

namespace {

void append_number(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string to_json(const MeterFrame& frame) {
  std::string out;
  out.reserve(128);
  out += "{\"input\":";
  append_number(out, frame.input);
  out += ",\"output\":";
  append_number(out, frame.output);
  out += ",\"bars\":[";
  for (std::size_t i = 0; i < frame.bars.size(); ++i) {
    if (i) out += ',';
    append_number(out, frame.bars[i]);
  }
  out += "]}";
  return out;
}

MeterFrame MeterAccumulator::take_frame() {
  MeterFrame frame;
  frame.input = in_count == 0 ? 0.0f
                              : static_cast<float>(std::sqrt(in_sum_sq / static_cast<double>(in_count)));
  if (!window.empty()) {
    float sum = 0.0f;
    for (float x : window) sum += x * x;
    frame.output = std::sqrt(sum / static_cast<float>(window.size()));
  }
  frame.bars = compute_bars(window, METER_BARS);
  window.clear();
  in_sum_sq = 0.0;
  in_count = 0;
  return frame;
}

namespace {

void forward(std::shared_ptr<detail::MeterQueue> queue, std::shared_ptr<MeterChannel> channel) {
  for (;;) {
    std::optional<MeterFrame> item;
    queue->wait_dequeue(item);
    if (!item) return;
    // Keep only the newest of a backlog; the closing mark may be in it.
    bool closed = false;
    std::optional<MeterFrame> next;
    while (queue->try_dequeue(next)) {
      if (!next) {
        closed = true;
        break;
      }
      item = std::move(next);
    }
    if (channel) channel->send(to_json(*item));  // a page that is gone is not an error here
    if (closed) return;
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

MeterSender& MeterSender::operator=(MeterSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->enqueue(std::nullopt);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

MeterSender::~MeterSender() {
  if (queue_) queue_->enqueue(std::nullopt);
}

void MeterSender::send(MeterFrame frame) {
  if (queue_) queue_->enqueue(std::move(frame));
}

}  // namespace calvane::audio
