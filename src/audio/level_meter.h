// The live level meter: the engine thread collects samples and, at most every
// METER_INTERVAL, queues a MeterFrame; a forwarder thread sends the newest
// queued frame over the page's meter channel, so a slow page skips frames and
// never stalls the audio. Taking and queueing a frame allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/wake_token.h"

namespace calvane::audio {

inline constexpr std::chrono::milliseconds METER_INTERVAL{33};
inline constexpr std::size_t METER_BARS = 48;

struct MeterFrame {
  float input = 0.0f;
  float output = 0.0f;
  std::array<float, METER_BARS> bars{};
};

// Peaks of `count` nearly equal slices of `samples`, capped at full scale
// (1.0). The page decides how a peak looks; this only measures it. NaN is
// ignored; slices that start beyond the end (a window shorter than `count`)
// are 0.0.
std::vector<float> compute_bars(std::span<const float> samples, std::size_t count);
// The same into `bars` (count = bars.size()), without allocating.
void compute_bars_into(std::span<const float> samples, std::span<float> bars);

// {"input":..,"output":..,"bars":[..]}: each number written in the shortest
// form that reads back as the same float, null for a value that is not finite.
ChannelMessage to_json(const MeterFrame& frame);

// What the engine collects between two frames. Engine thread only.
struct MeterAccumulator {
  MeterAccumulator() { window.reserve(8192); }
  void add_input(float x) {
    const double d = x;
    in_sum_sq += d * d;
    ++in_count;
  }
  // Builds the frame and empties the accumulators (the window keeps its room).
  MeterFrame take_frame();

  std::vector<float> window;  // samples sent towards the output
  double in_sum_sq = 0.0;
  std::uint64_t in_count = 0;
};

namespace detail {
// A triple buffer: the engine writes one slot, the forwarder reads another,
// and the third changes hands with the newest frame. Neither side waits.
struct MeterQueue {
  static constexpr unsigned FRESH = 4;
  std::array<MeterFrame, 3> slots;
  std::atomic<unsigned> middle{1};  // slot index, FRESH when not read yet
  unsigned back = 0;                // the engine's
  unsigned front = 2;               // the forwarder's
  std::atomic<bool> closed{false};
  WakeToken wake;
};
}  // namespace detail

// The engine's end of the meter queue. Sending never blocks; destroying the
// sender closes the queue, and the forwarder ends once it has sent the last
// frame. The forwarder thread is never joined.
class MeterSender {
 public:
  // Starts the forwarder over `channel`, at ordinary priority whatever the
  // caller's. If no thread can be started, frames are dropped.
  static MeterSender start(std::shared_ptr<MeterChannel> channel);
  MeterSender() = default;
  MeterSender(MeterSender&&) noexcept = default;
  MeterSender& operator=(MeterSender&& other) noexcept;
  ~MeterSender();

  // Replaces a frame the forwarder has not taken yet.
  void send(const MeterFrame& frame);

 private:
  std::shared_ptr<detail::MeterQueue> queue_;
};

}  // namespace calvane::audio
