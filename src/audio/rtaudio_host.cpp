// The Host over RtAudio. On Linux it uses RtAudio's PulseAudio API, which lists
// every sink and source by its description; elsewhere the library's default API
// (WASAPI on Windows, Core Audio on macOS).
//
// RtAudio runs one stream per RtAudio object, so each stream gets its own, and
// it opens devices by index: a stream re-enumerates and picks its device by
// name at build time, never by a remembered index.
//
// RtAudio's PulseAudio API keeps its device list and probing main loop in
// process-wide globals: two enumerations at once hang or crash. Every
// enumeration and every stream open (which probes again) holds one lock.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <rtaudio/RtAudio.h>

#include "audio/host.h"

namespace calvane::audio {
namespace {

RtAudio::Api platform_api() {
#if defined(__linux__)
  return RtAudio::LINUX_PULSE;
#else
  return RtAudio::UNSPECIFIED;
#endif
}

// Without a callback of its own, RtAudio prints warnings itself and throws
// errors from its stream thread; opening streams also needs a fresh object.
std::unique_ptr<RtAudio> open_api() {
  auto api = std::make_unique<RtAudio>(platform_api());
  api->showWarnings(false);
  return api;
}

std::mutex device_list_mutex;

// RtAudio reports a failed probe only as a warning and an empty or partial
// list. PulseAudio gives every sink a monitor source, so a list with no
// device, or with outputs and no inputs, is a probe that failed.
bool looks_complete(const std::vector<RtAudio::DeviceInfo>& infos) {
#if defined(__linux__)
  bool any_input = false;
  for (const auto& info : infos) any_input = any_input || (info.probed && info.inputChannels > 0);
  return any_input;
#else
  (void)infos;
  return true;
#endif
}

constexpr int PROBE_ATTEMPTS = 3;

// Every device in the library's index order, probed or not; holding
// device_list_mutex. Retries a probe that looks failed.
krv::Result<std::vector<RtAudio::DeviceInfo>> probe_locked(RtAudio& api) {
  try {
    for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
      std::vector<RtAudio::DeviceInfo> infos;
      const unsigned count = api.getDeviceCount();
      for (unsigned i = 0; i < count; ++i) infos.push_back(api.getDeviceInfo(i));
      if (looks_complete(infos)) return infos;
    }
  } catch (const RtAudioError& e) {
    return krv::Error(e.getMessage());
  }
  return krv::Error("the audio service gave no device list");
}

unsigned channels_for(const RtAudio::DeviceInfo& info, Direction direction) {
  return direction == Direction::input ? info.inputChannels : info.outputChannels;
}

// RtAudio 5's error callback is a bare function pointer without user data; a
// fixed table of slots, each with its own trampoline, routes errors to the
// stream that registered the slot. Lookups are lock-free.
constexpr std::size_t ERROR_SLOTS = 64;
// The sound server needs a second buffer to play from while the callback
// fills the next; more only add latency.
constexpr unsigned OUTPUT_BUFFERS = 2;
std::array<std::atomic<const ErrorCallback*>, ERROR_SLOTS> error_slots{};

template <std::size_t I>
// A running PulseAudio stream reports a failed read or write (a lost
// connection) as a mere warning, again on every turn of its thread: every
// report from a stream counts as fatal.
void error_trampoline(RtAudioError::Type /*type*/, const std::string& text) {
  if (const ErrorCallback* cb = error_slots[I].load(std::memory_order_acquire)) (*cb)(text);
}

template <std::size_t... I>
constexpr std::array<RtAudioErrorCallback, ERROR_SLOTS> make_trampolines(std::index_sequence<I...>) {
  return {&error_trampoline<I>...};
}
constexpr auto trampolines = make_trampolines(std::make_index_sequence<ERROR_SLOTS>{});

std::optional<std::size_t> claim_error_slot(const ErrorCallback* cb) {
  for (std::size_t i = 0; i < ERROR_SLOTS; ++i) {
    const ErrorCallback* expected = nullptr;
    if (error_slots[i].compare_exchange_strong(expected, cb, std::memory_order_acq_rel)) return i;
  }
  return std::nullopt;
}

class RtStream final : public Stream {
 public:
  RtStream(Direction direction, InputCallback input, OutputCallback output, ErrorCallback error)
      : direction_(direction),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  ~RtStream() override {
    if (api_ && api_->isStreamOpen()) {
      try {
        api_->closeStream();  // joins the library's stream thread
      } catch (const RtAudioError&) {
      }
    }
    if (slot_) error_slots[*slot_].store(nullptr, std::memory_order_release);
  }

  krv::Result<void> open(const std::string& device_name, StreamConfig config) {
    std::lock_guard lock(device_list_mutex);
    api_ = open_api();
    auto infos = probe_locked(*api_);
    if (!infos) return infos.take_error();
    std::optional<unsigned> index;
    for (unsigned i = 0; i < infos->size() && !index; ++i) {
      const RtAudio::DeviceInfo& info = (*infos)[i];
      if (info.probed && info.name == device_name && channels_for(info, direction_) > 0) index = i;
    }
    if (!index) return krv::Error("device '" + device_name + "' is gone");
    slot_ = claim_error_slot(&error_);
    if (!slot_) return krv::Error("too many open audio streams");

    RtAudio::StreamParameters params;
    params.deviceId = *index;
    params.nChannels = config.channels;
    RtAudio::StreamOptions options;
    options.numberOfBuffers = OUTPUT_BUFFERS;
    options.streamName = "Calvane";
    // RtAudio's PulseAudio API has no default period (asking for zero frames
    // makes it read nothing, forever), so the host picks one.
    unsigned frames = config.rate * BUFFER_MS / 1000;
    channels_ = config.channels;
    try {
      api_->openStream(direction_ == Direction::output ? &params : nullptr,
                       direction_ == Direction::input ? &params : nullptr, RTAUDIO_FLOAT32, config.rate,
                       &frames, &RtStream::on_data, this, &options, trampolines[*slot_]);
    } catch (const RtAudioError& e) {
      return krv::Error(e.getMessage());
    }
    frames_ = frames;
    return krv::Ok{};
  }

  // PulseAudio holds up to OUTPUT_BUFFERS of what the callback gave (its
  // target length is the whole buffer); the input's buffer reaches the
  // callback as soon as it is full.
  std::uint32_t buffered_frames() const override {
    return direction_ == Direction::output ? OUTPUT_BUFFERS * frames_ : 0;
  }

  krv::Result<void> play() override {
    try {
      api_->startStream();
    } catch (const RtAudioError& e) {
      return krv::Error(e.getMessage());
    }
    return krv::Ok{};
  }

 private:
  static int on_data(void* out, void* in, unsigned frames, double /*time*/, RtAudioStreamStatus /*status*/,
                     void* user) {
    auto* self = static_cast<RtStream*>(user);
    const std::size_t samples = std::size_t{frames} * self->channels_;
    if (self->direction_ == Direction::input)
      self->input_(std::span<const float>(static_cast<const float*>(in), samples));
    else self->output_(std::span<float>(static_cast<float*>(out), samples));
    return 0;
  }

  Direction direction_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  std::unique_ptr<RtAudio> api_;
  std::optional<std::size_t> slot_;
  unsigned channels_ = 0;
  unsigned frames_ = 0;
};

class RtDevice final : public Device {
 public:
  explicit RtDevice(RtAudio::DeviceInfo info) : info_(std::move(info)) {}

  krv::Result<std::string> name() const override { return info_.name; }

  krv::Result<StreamConfig> default_config(Direction direction) const override {
    const unsigned channels = channels_for(info_, direction);
    if (channels == 0 || info_.preferredSampleRate == 0)
      return krv::Error("device has no " + std::string(direction == Direction::input ? "input" : "output"));
    return StreamConfig{static_cast<std::uint16_t>(channels), info_.preferredSampleRate};
  }

  // One range per native format, spanning the rates RtAudio lists.
  krv::Result<std::vector<ConfigRange>> supported_configs(Direction direction) const override {
    std::vector<ConfigRange> ranges;
    const unsigned channels = channels_for(info_, direction);
    if (channels == 0) return ranges;
    std::uint32_t lo = info_.preferredSampleRate, hi = info_.preferredSampleRate;
    for (unsigned r : info_.sampleRates) {
      if (lo == 0 || r < lo) lo = r;
      if (r > hi) hi = r;
    }
    static constexpr std::pair<RtAudioFormat, SampleFormat> formats[] = {
        {RTAUDIO_SINT8, SampleFormat::i8},    {RTAUDIO_SINT16, SampleFormat::i16},
        {RTAUDIO_SINT24, SampleFormat::i24},  {RTAUDIO_SINT32, SampleFormat::i32},
        {RTAUDIO_FLOAT32, SampleFormat::f32}, {RTAUDIO_FLOAT64, SampleFormat::f64}};
    for (auto [bit, format] : formats)
      if (info_.nativeFormats & bit) ranges.push_back({static_cast<std::uint16_t>(channels), format, lo, hi});
    return ranges;
  }

  krv::Result<std::unique_ptr<Stream>> build_input_stream(StreamConfig config, InputCallback data,
                                                          ErrorCallback error) override {
    auto stream =
        std::make_unique<RtStream>(Direction::input, std::move(data), OutputCallback{}, std::move(error));
    if (auto r = stream->open(info_.name, config); !r) return r.take_error();
    return std::unique_ptr<Stream>(std::move(stream));
  }

  krv::Result<std::unique_ptr<Stream>> build_output_stream(StreamConfig config, OutputCallback data,
                                                           ErrorCallback error) override {
    auto stream =
        std::make_unique<RtStream>(Direction::output, InputCallback{}, std::move(data), std::move(error));
    if (auto r = stream->open(info_.name, config); !r) return r.take_error();
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  RtAudio::DeviceInfo info_;
};

class RtHost final : public Host {
 public:
  DevicePtr default_input_device() override {
    return find_default([](const RtAudio::DeviceInfo& i) { return i.isDefaultInput; });
  }
  DevicePtr default_output_device() override {
    return find_default([](const RtAudio::DeviceInfo& i) { return i.isDefaultOutput; });
  }

  krv::Result<std::vector<DevicePtr>> devices() override {
    auto infos = enumerate();
    if (!infos) return infos.take_error();
    std::vector<DevicePtr> out;
    for (auto& info : *infos) out.push_back(std::make_shared<RtDevice>(std::move(info)));
    return out;
  }

 private:
  // Devices that could not be probed carry no usable name or configuration.
  static krv::Result<std::vector<RtAudio::DeviceInfo>> enumerate() {
    std::lock_guard lock(device_list_mutex);
    auto infos = probe_locked(*open_api());
    if (!infos) return infos.take_error();
    std::erase_if(*infos, [](const RtAudio::DeviceInfo& info) { return !info.probed; });
    return infos;
  }

  template <typename Pred>
  static DevicePtr find_default(Pred is_default) {
    auto infos = enumerate();
    if (!infos) return nullptr;
    for (auto& info : *infos)
      if (is_default(info)) return std::make_shared<RtDevice>(std::move(info));
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Host> make_system_host() { return std::make_shared<RtHost>(); }

}  // namespace calvane::audio
