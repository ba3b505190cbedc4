#include "audio/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include <nlohmann/json.hpp>

#include "audio/device_catalogue.h"
#include "audio/pulse_host.h"
#include "audio/realtime.h"
#include "audio/sound_server.h"

namespace calvane::audio {

namespace {

std::shared_ptr<void> watch_sound_server(SharedSoundServer& shared, const WatchedStream& input,
                                         const WatchedStream& output,
                                         std::function<void(std::string_view)> on_loss) {
  auto server = shared.get();
  if (!server) return nullptr;
  auto watch = (*server)->watch([input, output, on_loss = std::move(on_loss)](const ServerEvent& e) {
    using Subject = ServerEvent::Subject;
    const bool is_input = e.direction == Direction::input;
    const WatchedStream& ours = is_input ? input : output;
    if (e.subject == Subject::lost) {
      on_loss("the sound server went away");
    } else if (e.subject == Subject::device && e.change == ServerChange::removed) {
      if (e.index == ours.site.device)
        on_loss(std::string(is_input ? "input" : "output") + " device '" + ours.device + "' was removed");
    } else if (e.subject == Subject::stream && e.change == ServerChange::changed &&
               e.index == ours.site.stream && e.device_index != ours.site.device) {
      // Moved by the user or the desktop to another device (PipeWire may
      // first place a new stream elsewhere, then where it was asked to go).
      // A device that vanishes has its streams moved too, but its removal
      // is reported first.
      on_loss(std::string(is_input ? "input" : "output") + " stream was moved to " +
              (e.device.empty() ? std::string("another device") : "'" + e.device + "'"));
    }
  });
  if (!watch) return nullptr;
  // The watch ends before the connection goes (members go in reverse).
  struct Held {
    std::shared_ptr<SoundServer> server;
    std::unique_ptr<ServerWatch> watch;
  };
  return std::make_shared<Held>(Held{std::move(server).value(), std::move(watch).value()});
}

}  // namespace

EngineServices system_services() {
  // One connection lists the devices and watches for their loss.
  auto server = std::make_shared<SharedSoundServer>();
  return {make_pulse_host(server), &dsp::Denoiser::create, stderr_diagnostics(),
          [server](const WatchedStream& input, const WatchedStream& output,
                   std::function<void(std::string_view)> on_loss) {
            return watch_sound_server(*server, input, output, std::move(on_loss));
          }};
}

void ReadySender::send(krv::Result<void> outcome) {
  if (sent_) return;
  sent_ = true;
  promise_.set_value(std::move(outcome));
}

ChannelMessage engine_stopped_event(std::string_view reason) {
  return {{"event", "engine_stopped"}, {"reason", std::string(reason)}};
}

std::size_t format_stats(const StatsLine& s, std::span<char> out) {
  const int n = std::snprintf(
      out.data(), out.size(),
      "[engine] fill=%.0fms step=%.6f under=%llu over=%llu dn=%s lsnr=%.1f in_acc=%zu "
      "out_ready=%zu resets=%llu",
      static_cast<double>(s.fill_ms), static_cast<double>(s.step), static_cast<unsigned long long>(s.under),
      static_cast<unsigned long long>(s.over), s.denoise ? "true" : "false", static_cast<double>(s.lsnr),
      s.in_acc, s.out_ready, static_cast<unsigned long long>(s.resets));
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), out.size() - 1);
}

std::string format_stats(const StatsLine& s) {
  char buf[256];
  return std::string(buf, format_stats(s, buf));
}

EngineLoop::EngineLoop(OpenStreams streams, std::shared_ptr<EngineFlags> flags, EngineServices services)
    : streams_(std::move(streams)),
      flags_(std::move(flags)),
      services_(std::move(services)),
      resampler_(streams_.input_rate, MODEL_RATE) {
  if (streams_.output_rate != MODEL_RATE) to_output_.emplace(MODEL_RATE, streams_.output_rate);
  batch_.reserve(4096);
  processed_.reserve(4096);
  out_batch_.reserve(8192);
}

void EngineLoop::start_denoiser() {
  if (!services_.make_denoiser) return;
  auto made = services_.make_denoiser(services_.diag);
  // The streams already run: what the microphone gave while the model was
  // built would otherwise go out that much late, for the whole run; and the
  // output has played the prefill meanwhile, so the ring is laid again with
  // the first input (lay_ring).
  streams_.in_ring.discard();
  to_lay_ = true;
  if (made && made->sample_rate() != MODEL_RATE)
    made = krv::Error("the model runs at " + std::to_string(made->sample_rate()) + " Hz, the engine at " +
                      std::to_string(MODEL_RATE) + " Hz");
  if (!made) {
    services_.diag("failed to start KVN3 \u2014 passthrough: " + made.error().message());
    return;
  }
  denoiser_.emplace(std::move(made).value());
}

void EngineLoop::lay_ring() {
  // At the level the drift control holds, from the first second rather than
  // after a slow return to it. What the model will hold of this turn's input
  // is known only now (where the input's buffers fall against its hops);
  // just after an input buffer, what is queued stands half a buffer above
  // its mean over time.
  to_lay_ = false;
  double coming = static_cast<double>(batch_.size());
  if (denoiser_ && flags_->denoise.load(std::memory_order_relaxed))
    coming += static_cast<double>(denoiser_->in_acc());
  const double out_rate = static_cast<double>(streams_.output_rate);
  const double wanted = static_cast<double>(streams_.fill_target) + BUFFER_MS / 2000.0 * out_rate;
  const double have = static_cast<double>(streams_.out_ring.fill()) + coming * out_rate / MODEL_RATE;
  excess_ = have > wanted ? static_cast<std::size_t>(have - wanted) : 0;
  for (auto n = static_cast<std::size_t>(std::max(0.0, wanted - have)); n > 0; --n)
    if (!streams_.out_ring.push(0.0f)) break;
  queued_sum_ = 0.0;
  queued_time_ = 0.0;
}

void EngineLoop::start_timers(Clock::time_point now) {
  meter_timer_ = drift_timer_ = stats_timer_ = last_turn_ = now;
  last_queued_ = queued();
}

std::string EngineLoop::fault() const { return streams_.fault ? streams_.fault->first() : ""; }

void EngineLoop::turn(Clock::time_point now) {
  // Stale audio goes nowhere once a stream has failed.
  if (failed()) return;
  // What was queued after the last turn held until now.
  const double held = std::chrono::duration<double>(now - last_turn_).count();
  queued_sum_ += last_queued_ * held;
  queued_time_ += held;
  last_turn_ = now;
  // Input drain.
  float x = 0.0f;
  for (std::size_t room = resampler_.room(); room > 0 && streams_.in_ring.pop(x); --room) {
    resampler_.append(x);
    meter_acc_.add_input(x);
  }

  if (now - drift_timer_ >= DRIFT_INTERVAL) {
    drift_timer_ = now;
    correct_drift();
  }

  resampler_.run(batch_);
  if (to_lay_ && !batch_.empty()) lay_ring();
  process_batch();
  last_queued_ = queued();

  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - meter_timer_) >= METER_INTERVAL) {
    meter_.send(meter_acc_.take_frame());
    meter_timer_ = now;
  }

  if (now - stats_timer_ >= STATS_INTERVAL) {
    stats_timer_ = now;
    write_stats();
  }
}

double EngineLoop::queued() const {
  double waiting = 0.0;
  if (denoiser_ && flags_->denoise.load(std::memory_order_relaxed))
    waiting =
        static_cast<double>(denoiser_->in_acc()) * static_cast<double>(streams_.output_rate) / MODEL_RATE;
  return static_cast<double>(streams_.out_ring.fill()) + waiting;
}

void EngineLoop::correct_drift() {
  // Steered on the mean over time since the last correction, which is the
  // delay through the rings whatever the phase of the input's pushes against
  // the output's pulls: a single reading lands anywhere on their saw, and a
  // mean over turns leans to the readings just after each push.
  const double mean = queued_time_ > 0.0 ? queued_sum_ / queued_time_ : queued();
  queued_sum_ = 0.0;
  queued_time_ = 0.0;
  const double target = streams_.fill_target;
  double level = mean;
  // Far above the target (a stall, then a burst): the surplus is dropped at
  // once; at the step's half percent it would lag the voice for half a minute.
  if (mean > target + static_cast<double>(streams_.prefill_exact) / 2.0) {
    const double current = queued();
    excess_ = current > target ? static_cast<std::size_t>(current - target) : 0;
    level = target;
  }
  resampler_.correct_drift(static_cast<std::size_t>(std::lround(level)), streams_.fill_target);
}

void EngineLoop::start_rebuild() {
  ++resets_;
  services_.diag("[engine] KVN3 produced non-finite values \u2014 recreating the model (reset #" +
                 std::to_string(resets_) + ")");
  // Built (and the old model freed) on a thread of its own at ordinary
  // priority; a failed rebuild leaves passthrough for the rest of the run,
  // silently.
  rebuild_ = std::async(std::launch::async,
                        [make = services_.make_denoiser, diag = services_.diag,
                         old = std::move(denoiser_)]() mutable -> std::optional<dsp::Denoiser> {
                          leave_realtime_scheduling();
                          old.reset();
                          auto fresh = make(diag);
                          if (!fresh) return std::nullopt;
                          return std::move(fresh).value();
                        });
  denoiser_.reset();
}

void EngineLoop::collect_rebuild() {
  if (!rebuild_.valid() || rebuild_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  auto fresh = rebuild_.get();
  if (fresh) denoiser_.emplace(std::move(*fresh));
}

void EngineLoop::process_batch() {
  collect_rebuild();
  if (denoiser_ && flags_->denoise.load(std::memory_order_relaxed)) {
    if (auto r = denoiser_->process(batch_); !r) services_.diag("denoiser error: " + r.error().message());
    processed_.clear();
    denoiser_->take_ready(processed_);
    push_output(processed_);
    if (denoiser_->non_finite()) start_rebuild();
    return;
  }
  push_output(batch_);
}

void EngineLoop::push_output(std::span<const float> samples) {
  if (to_output_) {
    for (float x : samples) to_output_->append(x);
    to_output_->run(out_batch_);
    samples = out_batch_;
  }
  if (excess_ > 0) {
    const std::size_t skip = std::min(excess_, samples.size());
    samples = samples.subspan(skip);
    excess_ -= skip;
  }
  // What does not fit (an output that stalled) is dropped at once: the ring's
  // own size is all the delay a stall may leave behind.
  const std::size_t pushed = streams_.out_ring.push(samples);
  const std::size_t metered = std::min(samples.size(), pushed + 1);  // the first that did not fit too
  meter_acc_.window.insert(meter_acc_.window.end(), samples.begin(),
                           samples.begin() + static_cast<std::ptrdiff_t>(metered));
  if (pushed < samples.size()) streams_.counters->over.fetch_add(1, std::memory_order_relaxed);
}

void EngineLoop::write_stats() {
  StatsLine s;
  s.fill_ms =
      static_cast<float>(streams_.out_ring.fill()) / static_cast<float>(streams_.output_rate) * 1000.0f;
  s.step = resampler_.step();
  s.under = streams_.counters->under.load(std::memory_order_relaxed);
  s.over = streams_.counters->over.load(std::memory_order_relaxed);
  s.denoise = flags_->denoise.load(std::memory_order_relaxed);
  if (denoiser_) {
    s.lsnr = denoiser_->lsnr();
    s.in_acc = denoiser_->in_acc();
    s.out_ready = denoiser_->out_ready();
  }
  s.resets = resets_;
  services_.diag(std::string_view(stats_line_, format_stats(s, stats_line_)));
}

void EngineLoop::shutdown() {
  batch_ = {};
  meter_acc_.window = {};
  resampler_.release();
  to_output_.reset();
  if (rebuild_.valid()) rebuild_.wait();
  rebuild_ = {};
  denoiser_.reset();
  meter_ = MeterSender();
  streams_.output_stream.reset();
  streams_.input_stream.reset();
  streams_ = OpenStreams();
}

krv::Result<void> run_engine(const EngineServices& services, const EngineConfig& config,
                             const std::shared_ptr<EngineFlags>& flags,
                             const std::shared_ptr<MeterChannel>& meter_channel, ReadySender& ready) {
  auto input = find_input_device(*services.host, config.input);
  if (!input) return input.take_error();
  auto output = find_output_device(*services.host, config.output);
  if (!output) return output.take_error();
  // Before the streams open, so that their threads inherit it; best effort.
  // After the devices are found: the connection that lists them (and later
  // carries the loss watch) has no business at real-time priority.
  const bool realtime = request_realtime_scheduling();

  auto streams = open_streams(**input, **output, std::shared_ptr<WakeToken>(flags, &flags->wake));
  if (!streams) return streams.take_error();

  // Watched from before the start report on, so that no loss goes unseen.
  std::shared_ptr<void> watch;
  const auto in_site = streams->input_stream->site();
  const auto out_site = streams->output_stream->site();
  if (services.watch_devices && in_site && out_site) {
    auto in_name = (*input)->name();
    auto out_name = (*output)->name();
    if (in_name && out_name)
      watch = services.watch_devices({*in_name, *in_site}, {*out_name, *out_site},
                                     [fault = streams->fault, flags](std::string_view reason) {
                                       fault->report(reason);
                                       flags->wake.wake();
                                     });
  }

  ready.send(krv::Ok{});

  std::string fault;
  {
    EngineLoop loop(std::move(streams).value(), flags, services);
    loop.attach_meter(MeterSender::start(meter_channel));
    // Building the model is a burst of plain computation: at real-time
    // priority it could hold up the desktop on a small machine.
    if (realtime) leave_realtime_scheduling();
    loop.start_denoiser();
    if (realtime) request_realtime_scheduling();
    loop.start_timers(EngineLoop::Clock::now());
    while (!flags->stop.load(std::memory_order_relaxed) && !loop.failed()) {
      loop.turn(EngineLoop::Clock::now());
      flags->wake.park(PARK_TIMEOUT);
    }
    if (loop.failed()) fault = loop.fault();
    loop.shutdown();
  }
  output->reset();
  input->reset();
  if (realtime) leave_realtime_scheduling();
  watch.reset();
  if (!fault.empty()) {
    services.diag("[engine] stopped: " + fault);
    flags->fault = fault;
    if (meter_channel) meter_channel->send(engine_stopped_event(fault));
  }
  return krv::Ok{};
}

}  // namespace calvane::audio
