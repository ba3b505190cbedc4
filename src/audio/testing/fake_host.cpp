/*
 * Simulates an audio host whose streams move samples only when a test calls into them. Building a
 * stream makes one shared core: the host lists it for the test, and the Stream handed to the
 * caller holds it too. Destroying that Stream kills the core, after which the test's calls return
 * false. Each core's mutex serialises its callbacks with kill, while the host's mutex guards the
 * event log, the stream list and the enumeration count. Devices and streams keep a plain reference
 * to the host, so it must outlive them.
 */
#include "audio/testing/fake_host.h"

#include <stdexcept>

namespace calvane::audio::testing {

FakeDeviceSpec fake_input(std::string name, std::uint16_t channels, std::uint32_t rate) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  // The range does not depend on `rate`, which only sets the default configuration. With
  // output_ranges left empty, asking this device for a default output configuration is an error.
  d.input_ranges = {{channels, SampleFormat::f32, 8000, 192000}};
  d.input_rate = rate;
  return d;
}

FakeDeviceSpec fake_output(std::string name, std::uint16_t channels, std::uint32_t rate) {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.output_ranges = {{channels, SampleFormat::f32, 8000, 192000}};
  d.output_rate = rate;
  return d;
}

FakeStreamCore::FakeStreamCore(Direction direction, StreamConfig config, InputCallback input,
                               OutputCallback output, ErrorCallback error)
    : direction_(direction),
      config_(config),
      input_(std::move(input)),
      output_(std::move(output)),
      error_(std::move(error)) {}

// The callback runs with mutex_ held, so kill waits for a running block and none starts after it.
// The mutex is not recursive: a callback must not call this core or destroy its own stream.
bool FakeStreamCore::deliver(std::span<const float> block) {
  std::lock_guard lock(mutex_);
  if (!alive_ || !input_) return false;
  input_(block);
  return true;
}

bool FakeStreamCore::render(std::span<float> block) {
  std::lock_guard lock(mutex_);
  if (!alive_ || !output_) return false;
  output_(block);
  return true;
}

bool FakeStreamCore::raise_error(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (!alive_) return false;
  error_(message);
  return true;
}

bool FakeStreamCore::alive() {
  std::lock_guard lock(mutex_);
  return alive_;
}

// Once this returns, no callback is running or can start. A second call changes nothing.
void FakeStreamCore::kill() {
  std::lock_guard lock(mutex_);
  alive_ = false;
  // The callbacks own ring ends and counters; release them with the stream.
  input_ = {};
  output_ = {};
  error_ = {};
}

namespace {

const char* dir_name(Direction d) { return d == Direction::input ? "input" : "output"; }

class FakeStream final : public Stream {
 public:
  FakeStream(FakeHost& host, std::shared_ptr<FakeStreamCore> core, bool fail_play)
      : host_(host), core_(std::move(core)), fail_play_(fail_play) {}
  ~FakeStream() override {
    // Killing comes before logging, so a "destroy" entry means the callbacks are already gone.
    core_->kill();
    host_.record(std::string("destroy ") + dir_name(core_->direction()));
  }
  krv::Result<void> play() override {
    // Logged before the scripted failure, so a failed play shows in the events too.
    host_.record(std::string("play ") + dir_name(core_->direction()));
    if (fail_play_) return krv::Error("fake play failure");
    return krv::Ok{};
  }

 private:
  FakeHost& host_;
  std::shared_ptr<FakeStreamCore> core_;
  bool fail_play_;
};

class FakeDevice final : public Device {
 public:
  FakeDevice(FakeHost& host, FakeDeviceSpec spec) : host_(host), spec_(std::move(spec)) {}
  ~FakeDevice() override { host_.record("release " + spec_.name.value_or("?")); }

  krv::Result<std::string> name() const override {
    if (!spec_.name) return krv::Error("name unavailable");
    return *spec_.name;
  }
  bool is_virtual() const override { return spec_.system_virtual; }
  krv::Result<StreamConfig> default_config(Direction d) const override {
    // An input-only device made with 1 channel at 44100 answers {1, 44100} for input and an error
    // for output.
    const auto& ranges = d == Direction::input ? spec_.input_ranges : spec_.output_ranges;
    if (spec_.fail_default_config || ranges.empty()) return krv::Error("no default config");
    return StreamConfig{ranges.front().channels,
                        d == Direction::input ? spec_.input_rate : spec_.output_rate};
  }
  krv::Result<std::vector<ConfigRange>> supported_configs(Direction d) const override {
    // A direction the device lacks gives an empty list, not an error.
    if (spec_.fail_ranges) return krv::Error("fake ranges failure");
    return d == Direction::input ? spec_.input_ranges : spec_.output_ranges;
  }
  krv::Result<std::unique_ptr<Stream>> build_input_stream(StreamConfig c, InputCallback data,
                                                          ErrorCallback error) override {
    return build(Direction::input, c, std::move(data), {}, std::move(error));
  }
  krv::Result<std::unique_ptr<Stream>> build_output_stream(StreamConfig c, OutputCallback data,
                                                           ErrorCallback error) override {
    return build(Direction::output, c, {}, std::move(data), std::move(error));
  }

 private:
  krv::Result<std::unique_ptr<Stream>> build(Direction d, StreamConfig c, InputCallback in,
                                             OutputCallback out, ErrorCallback error) {
    host_.record(std::string("build ") + dir_name(d) + " " + spec_.name.value_or("?"));
    if (spec_.fail_build) return krv::Error("fake build failure");
    // One of `in` and `out` is empty here, which is how deliver and render tell that the stream
    // has the other direction.
    auto core = std::make_shared<FakeStreamCore>(d, c, std::move(in), std::move(out), std::move(error));
    // Listed at build time, so a test can reach the stream even when play fails later.
    host_.add_stream(core);
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(host_, core, spec_.fail_play));
  }

  FakeHost& host_;
  FakeDeviceSpec spec_;
};

}  // namespace

DevicePtr FakeHost::make_device(std::size_t index) {
  // Each call makes a new device with its own copy of the spec, so later changes to devices_spec
  // do not reach devices already handed out. An index out of range throws.
  return std::make_shared<FakeDevice>(*this, devices_spec.at(index));
}

DevicePtr FakeHost::default_input_device() { return default_input ? make_device(*default_input) : nullptr; }

DevicePtr FakeHost::default_output_device() {
  return default_output ? make_device(*default_output) : nullptr;
}

krv::Result<std::vector<DevicePtr>> FakeHost::devices() {
  if (throw_on_enumeration) throw std::runtime_error("fake host crashed");
  std::size_t call;
  {
    std::lock_guard lock(mutex_);
    call = enumerations_++;
  }
  // With {false, true} only the second call fails. A call that throws above is not counted.
  if (call < enumeration_failures.size() && enumeration_failures[call])
    return krv::Error("fake enumeration failure");
  std::vector<DevicePtr> out;
  for (std::size_t i = 0; i < devices_spec.size(); ++i) out.push_back(make_device(i));
  return out;
}

std::shared_ptr<FakeStreamCore> FakeHost::stream(Direction direction) {
  std::lock_guard lock(mutex_);
  // Searches from the newest, since destroyed streams stay in the list. The result may therefore
  // be a dead stream.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
    if ((*it)->direction() == direction) return *it;
  return nullptr;
}

std::size_t FakeHost::live_streams() {
  std::vector<std::shared_ptr<FakeStreamCore>> all;
  {
    std::lock_guard lock(mutex_);
    // alive waits for a running callback, so the list is copied first: waiting with the host's
    // mutex held would block record and stream meanwhile.
    all = streams_;
  }
  std::size_t n = 0;
  for (auto& s : all) n += s->alive() ? 1 : 0;
  return n;
}

std::vector<std::string> FakeHost::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeHost::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void FakeHost::add_stream(std::shared_ptr<FakeStreamCore> stream) {
  std::lock_guard lock(mutex_);
  streams_.push_back(std::move(stream));
}

}  // namespace calvane::audio::testing
