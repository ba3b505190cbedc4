// The engine thread's body: resolve the devices, open the streams, report the
// start, then turn until told to stop: drain the input, resample it to the
// model's rate with the latency-holding step, run it through the denoiser (or
// pass it through), resample it to the output rate, feed the meter and write
// the statistics line.
//
// Threads: run_engine runs on the engine thread and owns everything it
// creates; it shares only the flags, the wake token, the counters and rings
// with the callbacks, the meter queue with the forwarder, and `ready`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/diagnostics.h"
#include "audio/host.h"
#include "audio/level_meter.h"
#include "audio/resampler.h"
#include "audio/streams.h"
#include "base/channel.h"
#include "base/wake_token.h"
#include "dsp/denoiser.h"
#include "krv/result.h"

namespace calvane::audio {

inline constexpr std::chrono::milliseconds DRIFT_INTERVAL{500};
// The rate the engine runs the model at, whatever the devices' rates: the
// built-in model's own (its bands and its 10 ms hop depend on it). A model
// made for another rate is refused and the audio passes through.
inline constexpr std::uint32_t MODEL_RATE = 48000;
inline constexpr std::chrono::seconds STATS_INTERVAL{2};
inline constexpr std::chrono::nanoseconds PARK_TIMEOUT{3'000'000};

// The start request.
struct EngineConfig {
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool denoise = true;
};

// Shared between the engine control and the engine thread (relaxed: the flags
// publish nothing else, except `ended`, which publishes `fault`).
struct EngineFlags {
  explicit EngineFlags(bool denoise_on) : denoise(denoise_on) {}
  std::atomic<bool> stop{false};
  std::atomic<bool> denoise;
  WakeToken wake;
  // Why the engine stopped by itself (a lost device or sound server); empty
  // after a requested stop. Written by the engine thread before `ended`.
  std::string fault;
  std::atomic<bool> ended{false};
};

// What the page receives on the start's channel when the engine stops by
// itself: {"event":"engine_stopped","reason":"<text>"}.
ChannelMessage engine_stopped_event(std::string_view reason);

// One of the engine's streams as the loss watch knows it: the name of its
// device, and where the system has the two.
struct WatchedStream {
  std::string device;
  StreamSite site;
};

// Watches the system for the loss of the engine's devices, for its streams
// moved to other devices, or for the loss of the sound server itself (by the
// system's indexes), and calls `on_loss` with the reason, from a thread of
// its own. The watch lasts as long as the returned handle; a null handle
// means nothing could be watched. Without this, a device that vanishes takes
// the stream with it silently: the sound server moves the stream elsewhere.
using DeviceLossWatcher =
    std::function<std::shared_ptr<void>(const WatchedStream& input, const WatchedStream& output,
                                        std::function<void(std::string_view reason)> on_loss)>;

// What an engine is built from: the production set, or fakes in tests.
struct EngineServices {
  std::shared_ptr<Host> host;
  dsp::DenoiserFactory make_denoiser;
  Diagnostics diag;
  DeviceLossWatcher watch_devices;  // may be empty
};
EngineServices system_services();

// The one-shot start report: at most one outcome reaches the receiver; later
// sends are ignored. A sender destroyed without sending tells the receiver
// that the thread ended without reporting.
class ReadySender {
 public:
  explicit ReadySender(std::promise<krv::Result<void>> promise) : promise_(std::move(promise)) {}
  void send(krv::Result<void> outcome);

 private:
  std::promise<krv::Result<void>> promise_;
  bool sent_ = false;
};

struct StatsLine {
  float fill_ms = 0.0f;
  float step = 0.0f;
  std::uint64_t under = 0;
  std::uint64_t over = 0;
  bool denoise = false;
  float lsnr = 0.0f;
  std::size_t in_acc = 0;
  std::size_t out_ready = 0;
  std::uint64_t resets = 0;
};
std::string format_stats(const StatsLine& s);
// The same into `out` without allocating; the length written.
std::size_t format_stats(const StatsLine& s, std::span<char> out);

// The running part of an engine, from the open streams on. Separate from the
// thread so that tests and benchmarks can drive turns with their own clock.
class EngineLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EngineLoop(OpenStreams streams, std::shared_ptr<EngineFlags> flags, EngineServices services);

  // Builds the denoiser (slow); on failure the engine passes audio through.
  void start_denoiser();
  // Starts the meter, drift and statistics timers; called just before the
  // first turn.
  void start_timers(Clock::time_point now);
  // One turn without the park: input drain, drift control, resampling,
  // processing, meter, statistics. Allocates nothing, and returns at once
  // when a stream has failed.
  void turn(Clock::time_point now);
  // A fatal stream error (or a fault reported through fail()) has occurred:
  // the engine must stop.
  bool failed() const { return streams_.fault && streams_.fault->failed(); }
  std::string fault() const;
  // Ends the run for a reason found outside the streams.
  void fail(std::string_view reason) { streams_.fault->report(reason); }
  // A model rebuilds off this thread after non-finite output; audio passes
  // through meanwhile.
  bool rebuilding() const { return rebuild_.valid(); }
  // Releases everything in the fixed order: buffers, denoiser, meter queue,
  // output stream, input stream, rings and counters.
  void shutdown();

  void attach_meter(MeterSender sender) { meter_ = std::move(sender); }
  const Resampler& resampler() const { return resampler_; }
  const dsp::Denoiser* denoiser() const { return denoiser_ ? &*denoiser_ : nullptr; }
  std::uint64_t resets() const { return resets_; }

 private:
  // What the drift control holds at the target, in output samples: the output
  // ring's fill and the input that waits in the denoiser for its hop to
  // complete. The wait alone takes 0 to 10 ms depending on where the input's
  // buffers fall against the hops, which moves with every trim of the step.
  double queued() const;
  void correct_drift();
  void lay_ring();
  void process_batch();
  void push_output(std::span<const float> samples);
  void write_stats();
  void start_rebuild();
  void collect_rebuild();

  OpenStreams streams_;
  std::shared_ptr<EngineFlags> flags_;
  EngineServices services_;
  std::optional<dsp::Denoiser> denoiser_;
  Resampler resampler_;                 // input rate to MODEL_RATE, with the drift control
  std::optional<Resampler> to_output_;  // MODEL_RATE to the output rate, where they differ
  std::vector<float> batch_;            // at MODEL_RATE
  std::vector<float> processed_;        // the model's output, at MODEL_RATE
  std::vector<float> out_batch_;        // at the output rate
  MeterAccumulator meter_acc_;
  MeterSender meter_;
  std::uint64_t resets_ = 0;
  double queued_sum_ = 0.0;  // queued() integrated over seconds since the last correction
  double queued_time_ = 0.0;
  double last_queued_ = 0.0;
  Clock::time_point last_turn_;
  std::size_t excess_ = 0;  // output samples still to drop
  bool to_lay_ = false;     // the ring waits to be laid with the first input after the model build
  std::future<std::optional<dsp::Denoiser>> rebuild_;
  char stats_line_[256];
  Clock::time_point meter_timer_;
  Clock::time_point drift_timer_;
  Clock::time_point stats_timer_;
};

// The engine thread's body. Returns an error only when start-up fails before
// the start report; otherwise runs until `flags->stop` or a fault, and
// returns success. On a fault it stops within a turn, sets `flags->fault`,
// writes "[engine] stopped: <reason>" and sends engine_stopped_event on the
// meter channel.
krv::Result<void> run_engine(const EngineServices& services, const EngineConfig& config,
                             const std::shared_ptr<EngineFlags>& flags,
                             const std::shared_ptr<MeterChannel>& meter_channel, ReadySender& ready);

}  // namespace calvane::audio
