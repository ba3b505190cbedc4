// Our own small view of the audio device library: default devices,
// enumeration, names, supported float configurations and streams with data
// and error callbacks. RtAudioHost speaks to the machine; FakeHost (testing/)
// is scripted by unit tests.
//
// Threads: a Host and its Devices may be used from any thread; each call
// stands alone (nothing is cached, every enumeration asks the system again).
// A Stream belongs to the thread that built it. Its data callback runs on the
// library's real-time thread and its error callback on a library thread; after
// the Stream is destroyed neither runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "krv/result.h"

namespace calvane::audio {

enum class Direction { input, output };

enum class SampleFormat { i8, i16, i24, i32, f32, f64 };

// One supported configuration range of a device, in the library's order.
struct ConfigRange {
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

// The buffers the system host asks for: one model hop each, since every
// millisecond of a buffer is a millisecond of latency on either side.
inline constexpr std::uint32_t BUFFER_MS = 10;

// What a stream is built with; the sample format is always 32-bit float and
// the buffer size is the host's choice.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

// Interleaved blocks of 32-bit float samples. Callbacks must not lock,
// allocate, free, log or wait.
using InputCallback = std::function<void(std::span<const float> block)>;
using OutputCallback = std::function<void(std::span<float> block)>;
// Called with the library's display text of a stream error (a lost device or
// server); the stream does not recover from it, and it may come again and
// again until the stream is destroyed.
using ErrorCallback = std::function<void(std::string_view message)>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops the callbacks for good
  virtual krv::Result<void> play() = 0;
  // Frames that wait between the data callback and the device beyond the
  // engine's own rings (the host's buffers on the way out): latency the
  // engine counts in its output's but cannot see.
  virtual std::uint32_t buffered_frames() const { return 0; }
};

class Device {
 public:
  virtual ~Device() = default;
  virtual krv::Result<std::string> name() const = 0;
  // The configuration the system prefers for this direction (its rate is the
  // stream rate the engine uses).
  virtual krv::Result<StreamConfig> default_config(Direction direction) const = 0;
  virtual krv::Result<std::vector<ConfigRange>> supported_configs(Direction direction) const = 0;
  virtual krv::Result<std::unique_ptr<Stream>> build_input_stream(StreamConfig config, InputCallback data,
                                                                  ErrorCallback error) = 0;
  virtual krv::Result<std::unique_ptr<Stream>> build_output_stream(StreamConfig config, OutputCallback data,
                                                                   ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  virtual DevicePtr default_input_device() = 0;   // nullptr when there is none
  virtual DevicePtr default_output_device() = 0;  // nullptr when there is none
  // Every device of the host, in the library's order, whatever its directions.
  virtual krv::Result<std::vector<DevicePtr>> devices() = 0;
};

// The production host: RtAudio over the platform's audio service.
std::shared_ptr<Host> make_system_host();

}  // namespace calvane::audio
