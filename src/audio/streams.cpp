/*
 * Sets up the path of mono samples between two audio callbacks and an engine thread. Input blocks
 * are averaged to mono and pushed into one ring, and a wake token tells the engine to read it;
 * samples the engine writes to a second ring are copied to every channel of the output blocks. The
 * rings are sized and the output ring is filled with silence before either stream is built, since
 * each callback takes over one ring end. Counters and the fault record are shared by the callbacks
 * and the returned OpenStreams.
 */
#include "audio/streams.h"

#include <algorithm>
#include <utility>

namespace calvane::audio {

void StreamFault::report(std::string_view line) {
  count_.fetch_add(1, std::memory_order_relaxed);
  // Once a fault is recorded, later reports return here without touching the mutex. Two threads
  // may both pass this check, so the empty test under the lock decides which line is kept.
  if (failed()) return;
  std::lock_guard lock(mutex_);
  if (first_.empty()) first_ = line;
  // Set after the line is stored, so a thread that sees failed() true finds the text in first().
  failed_.store(true, std::memory_order_release);
}

std::string StreamFault::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

std::size_t in_ring_capacity(std::uint32_t input_rate) {
  // A tenth of a second of input, with a floor for low rates: 48000 Hz gives 4800 samples, 16000
  // Hz would give 1600 and gets 2048.
  return std::max<std::size_t>(2048, input_rate / 10);
}

std::size_t out_ring_capacity(std::uint32_t output_rate) {
  return std::max<std::size_t>(4096, output_rate / 5);
}

float prefill_exact(std::uint32_t output_rate) { return static_cast<float>(output_rate) * 60.0f / 1000.0f; }

std::size_t prefill_samples(std::uint32_t output_rate) {
  // Truncates to whole samples: 11025 Hz gives 661.5 exactly and 661 here.
  return static_cast<std::size_t>(prefill_exact(output_rate));
}

float fill_target(float prefill_exact, std::uint32_t output_buffered) {
  // At 48000 Hz the prefill is 2880: a device buffering 480 frames leaves a target of 2400, while
  // one buffering 2400 would leave 480 and gets the floor of 960.
  return std::max(prefill_exact - static_cast<float>(output_buffered), prefill_exact / 3.0f);
}

krv::Result<std::uint16_t> pick_f32_config(const Device& device, Direction direction, std::uint32_t rate) {
  auto ranges = device.supported_configs(direction);
  if (!ranges) return ranges.take_error();
  for (const ConfigRange& r : *ranges)
    if (r.format == SampleFormat::f32 && r.min_rate <= rate && rate <= r.max_rate) return r.channels;
  return krv::Error(std::string(direction == Direction::input ? "input" : "output") + " has no f32 @ " +
                    std::to_string(rate) + " Hz");
}

void input_callback(std::span<const float> block, std::uint16_t channels, SampleProducer& in_ring,
                    Counters& counters, WakeToken& wake) noexcept {
  // With zero channels the division is skipped, but the engine is still woken.
  if (channels > 0) {
    const std::size_t frames = block.size() / channels;
    const float n = static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += block[f * channels + c];
      // A full ring loses this newest frame and counts it; the loop goes on, since the engine may
      // free room meanwhile.
      if (!in_ring.push(sum / n)) counters.over.fetch_add(1, std::memory_order_relaxed);
    }
  }
  wake.wake();
}

void output_callback(std::span<float> block, std::uint16_t channels, SampleConsumer& out_ring,
                     Counters& counters) noexcept {
  if (channels == 0) return;
  const std::size_t frames = block.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    float sample = 0.0f;
    if (!out_ring.pop(sample)) {
      sample = 0.0f;
      // Counted once per frame, whatever the channel count.
      counters.under.fetch_add(1, std::memory_order_relaxed);
    }
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(f * channels), channels, sample);
  }
}

krv::Result<OpenStreams> open_streams(Device& input, Device& output, std::shared_ptr<WakeToken> wake) {
  // The rates come from the devices' defaults, but the channel counts come from a float range
  // holding that rate, because the callbacks handle only float samples.
  auto in_config = input.default_config(Direction::input);
  if (!in_config) return krv::Error("input config", in_config.take_error());
  auto out_config = output.default_config(Direction::output);
  if (!out_config) return krv::Error("output config", out_config.take_error());
  const std::uint32_t in_rate = in_config->rate;
  const std::uint32_t out_rate = out_config->rate;

  auto in_channels = pick_f32_config(input, Direction::input, in_rate);
  if (!in_channels) return in_channels.take_error();
  auto out_channels = pick_f32_config(output, Direction::output, out_rate);
  if (!out_channels) return out_channels.take_error();

  OpenStreams s;
  s.input_rate = in_rate;
  s.output_rate = out_rate;
  SampleRing in_ring = make_sample_ring(in_ring_capacity(in_rate));
  s.out_capacity = out_ring_capacity(out_rate);
  SampleRing out_ring = make_sample_ring(s.out_capacity);
  s.prefill_exact = prefill_exact(out_rate);
  s.prefill = prefill_samples(out_rate);
  // Must run before the producer moves into s and the consumer into the output callback. At 48000
  // Hz it pushes 2880 zeros into a ring asked to hold 9600.
  for (std::size_t i = 0; i < s.prefill && out_ring.producer.push(0.0f); ++i) {
  }
  s.counters = std::make_shared<Counters>();
  s.fault = std::make_shared<StreamFault>();
  s.in_ring = std::move(in_ring.consumer);
  s.out_ring = std::move(out_ring.producer);

  // The callbacks own their ring end and shares of the counters and token;
  // all of it is released with the stream.
  const std::uint16_t in_n = *in_channels;
  auto in_stream = input.build_input_stream(
      {in_n, in_rate},
      [producer = std::move(in_ring.producer), counters = s.counters, wake = std::move(wake), in_n](
          std::span<const float> block) mutable { input_callback(block, in_n, producer, *counters, *wake); },
      [fault = s.fault](std::string_view msg) {
        // The message is built only until the first fault is recorded; after that an empty line is
        // enough to be counted, which spares a string per report.
        if (!fault->failed()) fault->report("input stream error: " + std::string(msg));
        else fault->report({});
      });
  if (!in_stream) return in_stream.take_error();
  s.input_stream = std::move(in_stream).value();

  const std::uint16_t out_n = *out_channels;
  auto out_stream = output.build_output_stream(
      {out_n, out_rate},
      [consumer = std::move(out_ring.consumer), counters = s.counters,
       out_n](std::span<float> block) mutable { output_callback(block, out_n, consumer, *counters); },
      [fault = s.fault](std::string_view msg) {
        if (!fault->failed()) fault->report("output stream error: " + std::string(msg));
        else fault->report({});
      });
  if (!out_stream) return out_stream.take_error();  // s (and the input stream) go with it
  s.output_stream = std::move(out_stream).value();
  // Needs the built output stream, which tells how much it buffers.
  s.fill_target = fill_target(s.prefill_exact, s.output_stream->buffered_frames());

  // On failure both streams are reset by hand, so they close while s still holds its ring ends;
  // plain destruction of s runs in reverse member order and would drop those first.
  if (auto r = s.input_stream->play(); !r) {
    s.output_stream.reset();
    s.input_stream.reset();
    return krv::Error("input play()", r.take_error());
  }
  if (auto r = s.output_stream->play(); !r) {
    s.output_stream.reset();
    s.input_stream.reset();
    return krv::Error("output play()", r.take_error());
  }
  return s;
}

}  // namespace calvane::audio
