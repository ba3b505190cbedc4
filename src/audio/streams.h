// The engine's two streams and the sample exchange between the audio
// callbacks and the engine thread.
//
// Ownership: open_streams runs on the engine thread and hands it everything
// (streams, the consumer end of in_ring, the producer end of out_ring, the
// counters). Each callback owns only its ring end, a counter and, for the
// input, the engine's wake token.
//
// A callback never locks, allocates, frees, logs, waits or throws; it does a
// constant amount of work per frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "audio/host.h"
#include "base/sample_ring.h"
#include "base/wake_token.h"
#include "krv/result.h"

namespace calvane::audio {

// Shortages (output frames played as silence) and losses (input frames that
// found in_ring full, processed samples that found out_ring full). Relaxed:
// they publish nothing.
struct Counters {
  std::atomic<std::uint64_t> under{0};
  std::atomic<std::uint64_t> over{0};
};

// The first fatal stream error, for the engine thread to stop on. A dead
// connection makes the library report the same failure thousands of times a
// second from its stream thread: later reports are only counted, so the
// memory and the lines they take stay bounded.
class StreamFault {
 public:
  // From a library thread: keeps the first line, counts every report.
  void report(std::string_view line);
  // Also set by the engine thread for faults it learns of otherwise (a device
  // the sound server removed).
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  std::string first() const;
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mutex_;
  std::string first_;
};

std::size_t in_ring_capacity(std::uint32_t input_rate);
std::size_t out_ring_capacity(std::uint32_t output_rate);
// 60 ms of output, computed in 32-bit float as the drift control uses it.
float prefill_exact(std::uint32_t output_rate);
std::size_t prefill_samples(std::uint32_t output_rate);
// The out_ring fill the drift control holds: the prefill less what the output
// device buffers beyond the ring, so that the whole output side lags by the
// prefill; never below a third of it, the turns' own jitter.
float fill_target(float prefill_exact, std::uint32_t output_buffered);

// The channel count of the first float range that contains `rate`.
krv::Result<std::uint16_t> pick_f32_config(const Device& device, Direction direction, std::uint32_t rate);

// Folds one interleaved input block to mono into in_ring, then wakes the engine.
void input_callback(std::span<const float> block, std::uint16_t channels, SampleProducer& in_ring,
                    Counters& counters, WakeToken& wake) noexcept;
// Fills one interleaved output block, the same sample on every channel.
void output_callback(std::span<float> block, std::uint16_t channels, SampleConsumer& out_ring,
                     Counters& counters) noexcept;

struct OpenStreams {
  std::unique_ptr<Stream> input_stream;
  std::unique_ptr<Stream> output_stream;
  SampleConsumer in_ring;
  SampleProducer out_ring;
  std::size_t out_capacity = 0;
  std::size_t prefill = 0;
  float prefill_exact = 0.0f;
  float fill_target = 0.0f;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  std::shared_ptr<Counters> counters;
  std::shared_ptr<StreamFault> fault;
};

// Configures, builds and starts both streams around freshly made rings, with
// out_ring prefilled with silence. On error everything opened is released.
krv::Result<OpenStreams> open_streams(Device& input, Device& output, std::shared_ptr<WakeToken> wake);

}  // namespace calvane::audio
