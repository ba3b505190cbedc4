// The commands that reach the sound server, against the real test server
// (scripts/audio-sandbox): the virtual microphone as the page and the CLI
// make it, and the device changes the page hears.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/testing/fake_host.h"
#include "audio/tests/sandbox.h"
#include "backend/commands.h"
#include "backend/state.h"
#include "dsp/testing/fake_models.h"

namespace calvane {
namespace {

using namespace std::chrono_literals;
using audio::testing::AudioSandbox;
using nlohmann::json;

// Collects what a watch sends. The messages may come from another thread, so the list is guarded
// by the mutex. They are kept as plain json, whose objects compare by key and value, so the order
// of the keys does not matter to the tests.
struct Inbox : MeterChannel {
  bool send(ChannelMessage message) override {
    std::lock_guard lock(mutex);
    messages.push_back(json(message));
    arrived.notify_all();
    return true;
  }
  // Searches everything received so far before it sleeps, so a message that came before the call
  // still counts and the order of arrival is not checked. Returns false after 10 seconds without a
  // match.
  bool wait_for(const json& message) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(
        lock, 10s, [&] { return std::find(messages.begin(), messages.end(), message) != messages.end(); });
  }
  std::vector<json> all() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> messages;
};

class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioSandbox::start();
    // The engine's devices are not what these commands touch.
    state.emplace(audio::EngineServices{
        std::make_shared<audio::testing::FakeHost>(), factory.factory(), [](std::string_view) {}, {}});
  }
  void TearDown() override {
    // The trailing true hides the failure of pactl when a test left no such module loaded.
    AudioSandbox::run("pactl unload-module module-remap-source >/dev/null 2>&1; true");
  }

  krv::Result<nlohmann::ordered_json> call(std::string_view name, json args = json::object()) {
    return invoke_command(*state, name, args, [this](const json& v) -> std::shared_ptr<MeterChannel> {
      if (!v.is_object() || !v.contains("channel")) return nullptr;
      // The channel id is an index into inboxes, so only 0 and 1 are valid; at() throws for
      // others.
      return inboxes.at(v["channel"].get<std::size_t>());
    });
  }

  std::vector<std::shared_ptr<Inbox>> inboxes{std::make_shared<Inbox>(), std::make_shared<Inbox>()};
  dsp::testing::CountingFactory factory;
  std::optional<AppState> state;
};

json change(const char* what, json kind, json name) {
  return {{"change", what}, {"kind", kind}, {"name", name}};
}

TEST_F(DeviceCommands, TheVirtualMicrophoneIsMadeOnceAndThePageHearsItArrive) {
  // The watch has to be in place before the microphone is made, or the two "added" messages below
  // could be missed.
  ASSERT_TRUE(call("watch_audio_devices", {{"onChange", {{"channel", 0}}}}));
  auto made = call("create_virtual_microphone");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->dump(),
            R"({"output":"Calvane Cable Input","input":"Calvane Virtual Microphone","created":true})");
  EXPECT_TRUE(inboxes[0]->wait_for(change("added", "output", "Calvane Cable Input")));
  EXPECT_TRUE(inboxes[0]->wait_for(change("added", "input", "Calvane Virtual Microphone")));

  auto again = call("create_virtual_microphone");
  ASSERT_TRUE(again);
  // The second call finds the pair already there and reports it instead of making another.
  EXPECT_EQ((*again)["created"], false);

  // A reloaded page watches afresh; the old page's channel hears no more.
  ASSERT_TRUE(call("watch_audio_devices", {{"onChange", {{"channel", 1}}}}));
  // Counted after the second watch has replaced the first, so messages that reached the old inbox
  // before then are not held against it.
  const auto heard_before = inboxes[0]->all().size();
  AudioSandbox::run("pactl set-default-sink calvane_cable_input");
  EXPECT_TRUE(inboxes[1]->wait_for(change("defaults", nullptr, nullptr)));
  AudioSandbox::run("pactl set-default-sink calvane_speakers");
  AudioSandbox::run("" + std::string(CALVANE_BINARY_DIR) + "/calvane-cli virtual-microphone --remove");
  EXPECT_TRUE(inboxes[1]->wait_for(change("removed", "input", "Calvane Virtual Microphone")));
  EXPECT_TRUE(inboxes[1]->wait_for(change("removed", "output", "Calvane Cable Input")));
  // Checked only after inbox 1 has heard both removals. By then a watch still feeding inbox 0
  // would have had changes to deliver, so an equal count shows that the old one is gone.
  EXPECT_EQ(inboxes[0]->all().size(), heard_before);
  for (const auto& m : inboxes[1]->all()) EXPECT_TRUE(m.contains("change")) << m;
}

TEST_F(DeviceCommands, ErrorsComeBackAsTexts) {
  // Rejected in read_args, so the sound server is not contacted yet and the calls below are this
  // test's first attempts to connect.
  auto missing = call("watch_audio_devices");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "invalid arguments for watch_audio_devices: missing required key 'onChange'");

  // Copied into a string because setenv may invalidate the pointer getenv returned. The variable
  // must be set at this point, as a string cannot be built from null.
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + AudioSandbox::dir() + "/no-such-socket").c_str(), 1);
  auto made = call("create_virtual_microphone");
  auto watched = call("watch_audio_devices", {{"onChange", {{"channel", 0}}}});
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  // The checks wait until PULSE_SERVER is restored: a failing ASSERT leaves the test at once and
  // would otherwise pass the dead socket on to later tests.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "cannot connect to the sound server (Connection refused)");
  ASSERT_FALSE(watched);
  // Both commands get their server from the same sound_server_.get() and hand its error on
  // unchanged, so the texts agree.
  EXPECT_EQ(watched.error().message(), made.error().message());
}

}  // namespace
}  // namespace calvane
