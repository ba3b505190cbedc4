// A scripted Host for unit tests: devices whose names cannot be read,
// enumerations that fail, streams that fail to build or play, and streams the
// test drives by hand with blocks of any size. Every build, play and destroy
// is logged so tests can check the order of events.
//
// Set the script up before handing the host to an engine; after that, the
// engine thread and the test thread may use it at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/host.h"

namespace calvane::audio::testing {

struct FakeDeviceSpec {
  std::optional<std::string> name;  // absent: the name cannot be read
  std::vector<ConfigRange> input_ranges;
  std::vector<ConfigRange> output_ranges;
  std::uint32_t input_rate = 48000;   // the default input configuration's rate
  std::uint32_t output_rate = 48000;  // the default output configuration's rate
  bool system_virtual = false;        // what the system says (Device::is_virtual)
  bool fail_default_config = false;
  bool fail_ranges = false;
  bool fail_build = false;
  bool fail_play = false;
};

// A float input (or output) device with `channels` channels at `rate`.
FakeDeviceSpec fake_input(std::string name, std::uint16_t channels = 1, std::uint32_t rate = 48000);
FakeDeviceSpec fake_output(std::string name, std::uint16_t channels = 2, std::uint32_t rate = 48000);

// One stream as the test sees it; stays valid after the engine destroys the
// stream, and then refuses to run callbacks.
class FakeStreamCore {
 public:
  FakeStreamCore(Direction direction, StreamConfig config, InputCallback input, OutputCallback output,
                 ErrorCallback error);
  Direction direction() const { return direction_; }
  StreamConfig config() const { return config_; }
  // Runs the data callback as the library's thread would; false once destroyed.
  bool deliver(std::span<const float> block);
  bool render(std::span<float> block);
  bool raise_error(std::string_view message);
  bool alive();
  void kill();

 private:
  std::mutex mutex_;
  bool alive_ = true;
  Direction direction_;
  StreamConfig config_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
};

class FakeHost : public Host {
 public:
  std::vector<FakeDeviceSpec> devices_spec;
  std::optional<std::size_t> default_input;  // index into devices_spec
  std::optional<std::size_t> default_output;
  // Enumeration outcomes in call order (true: fail); calls beyond it succeed.
  std::vector<bool> enumeration_failures;
  bool throw_on_enumeration = false;

  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  krv::Result<std::vector<DevicePtr>> devices() override;

  // The newest stream of that direction, or nullptr.
  std::shared_ptr<FakeStreamCore> stream(Direction direction);
  std::size_t live_streams();
  std::vector<std::string> events();

  // Used by the fake devices and streams.
  void record(std::string event);
  void add_stream(std::shared_ptr<FakeStreamCore> stream);

 private:
  DevicePtr make_device(std::size_t index);

  std::mutex mutex_;
  std::size_t enumerations_ = 0;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<FakeStreamCore>> streams_;
};

}  // namespace calvane::audio::testing
