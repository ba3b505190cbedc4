// Our own small view of the machine's audio service: default devices,
// enumeration, names, supported float configurations and streams with data
// and error callbacks. The sound-server host (pulse_host.cpp) speaks to the
// machine on Linux; another platform gets its own Host behind this seam.
// FakeHost (testing/) is scripted by unit tests.
//
// Threads: a Host and its Devices may be used from any thread; each
// enumeration gives the system's devices as they are at the call. A Stream
// belongs to the thread that built it. Its data callback runs on a real-time
// thread of the host's and its error callback on a host thread; after the
// Stream is destroyed neither runs again.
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
// Output streams keep OUTPUT_BUFFERS of them: a second to play from while the
// callback fills the next; more only add latency.
inline constexpr std::uint32_t BUFFER_MS = 10;
inline constexpr std::uint32_t OUTPUT_BUFFERS = 2;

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
// Called with the host's display text of a stream error (a lost device or
// server); the stream does not recover from it, and it may come again until
// the stream is destroyed.
using ErrorCallback = std::function<void(std::string_view message)>;

struct StreamSite {
  std::uint32_t stream = 0;
  std::uint32_t device = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;  // stops the callbacks for good
  virtual krv::Result<void> play() = 0;
  // Frames that wait between the data callback and the device beyond the
  // engine's own rings (the host's buffers on the way out): latency the
  // engine counts in its output's but cannot see.
  virtual std::uint32_t buffered_frames() const { return 0; }
  // The system's indexes of the stream and of the device it was opened on,
  // for telling its loss or move apart from other streams'; none for hosts
  // without them.
  virtual std::optional<StreamSite> site() const { return std::nullopt; }
};

class Device {
 public:
  virtual ~Device() = default;
  virtual krv::Result<std::string> name() const = 0;
  // The system says the device is virtual (a loopback, a null device, a
  // monitor of an output, or Calvane's own). Names are judged elsewhere.
  virtual bool is_virtual() const { return false; }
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
  // Every device of the host, in the system's order, whatever its directions.
  virtual krv::Result<std::vector<DevicePtr>> devices() = 0;
};

// The production host: the sound server on Linux.
std::shared_ptr<Host> make_system_host();

}  // namespace calvane::audio
