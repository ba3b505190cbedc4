/*
 * Drives the commands through invoke_command, as the page would, against a fake audio host and a
 * scripted model. Backend wires the fakes into an AppState and offers shorthands for calling, for
 * reading a rejection text and for asking whether the engine runs. The tests check replies and
 * exact error texts, then look at the host's live streams and event log to see what really
 * happened to the devices.
 */
#include "backend/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/testing/fake_host.h"
#include "backend/state.h"
#include "dsp/testing/fake_models.h"

namespace calvane {
namespace {

using audio::Direction;
using audio::testing::FakeHost;
using nlohmann::json;

struct NullChannel : MeterChannel {
  bool send(ChannelMessage) override { return true; }
};

// Channels are passed as {"channel": <id>} in these tests; anything else is not one.
std::shared_ptr<MeterChannel> resolve(const json& v) {
  // The id itself is not looked at, so {"channel": 1} and {"channel": 2} are equally good, while a
  // bare 3 resolves to null and is rejected as not a channel.
  if (v.is_object() && v.contains("channel")) return std::make_shared<NullChannel>();
  return nullptr;
}

struct Backend {
  Backend() {
    host->devices_spec = {audio::testing::fake_input("Mic"), audio::testing::fake_output("Cable Input"),
                          audio::testing::fake_output("Speakers")};
    // Both defaults are positions in devices_spec: 0 is Mic and 2 is Speakers. Cable Input at 1 is
    // therefore opened only when a test names it.
    host->default_input = 0;
    host->default_output = 2;
    state.emplace(audio::EngineServices{host, factory.factory(), lines(), {}});
  }
  Diagnostics lines() {
    return [](std::string_view) {};
  }
  krv::Result<nlohmann::ordered_json> call(std::string_view name, json args = json::object()) {
    return invoke_command(*state, name, args, &resolve);
  }
  // Returns a marker instead of failing when the call succeeds, so a comparison with the expected
  // text shows plainly that the command was accepted.
  std::string rejection(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    return r.ok() ? "<accepted>" : r.error().message();
  }
  bool running() { return call("engine_running")->get<bool>(); }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  dsp::testing::CountingFactory factory;
  // Declared last and so destroyed first: ~AppState joins the engine thread while the host and the
  // factory still exist.
  std::optional<AppState> state;
};

// The null defaults mean the default devices. The doubled braces around "channel" make an object
// with one member, which resolve accepts.
json start_args(json input = nullptr, json output = nullptr) {
  return {{"input", input}, {"output", output}, {"denoise", true}, {"onMeter", {{"channel", 1}}}};
}

TEST(Commands, MalformedArgumentsAreRejectedBeforeAnythingChanges) {
  Backend b;
  // Where a case holds several faults, the expected text names the first in registry order: the
  // one with output false and denoise "x" also lacks onMeter, yet only 'output' is reported. The
  // on_meter case shows that an unknown key is ignored and the real one reported missing.
  const std::pair<json, std::string> cases[] = {
      {{{"onMeter", {{"channel", 1}}}}, "invalid arguments for start_engine: missing required key 'denoise'"},
      {{{"denoise", true}}, "invalid arguments for start_engine: missing required key 'onMeter'"},
      {{{"denoise", "yes"}, {"onMeter", {{"channel", 1}}}},
       "invalid arguments for start_engine: 'denoise' must be a boolean"},
      {{{"input", 5}, {"denoise", true}, {"onMeter", {{"channel", 1}}}},
       "invalid arguments for start_engine: 'input' must be a string or null"},
      {{{"output", false}, {"denoise", "x"}},
       "invalid arguments for start_engine: 'output' must be a string or null"},
      {{{"denoise", true}, {"onMeter", 3}},
       "invalid arguments for start_engine: 'onMeter' must be a channel"},
      {{{"denoise", true}, {"on_meter", {{"channel", 1}}}},
       "invalid arguments for start_engine: missing required key 'onMeter'"},
      {json::array(), "invalid arguments for start_engine: expected an object"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(b.rejection("start_engine", args), message) << args;
  EXPECT_FALSE(b.running());
  // The host logs what is done to its devices, so an empty log shows that the handler was not
  // reached.
  EXPECT_TRUE(b.host->events().empty()) << "no device was touched";

  EXPECT_EQ(b.rejection("set_denoise_enabled", json::object()),
            "invalid arguments for set_denoise_enabled: missing required key 'enabled'");
  // Numbers are not converted: 1 is not taken for true.
  EXPECT_EQ(b.rejection("set_denoise_enabled", {{"enabled", 1}}),
            "invalid arguments for set_denoise_enabled: 'enabled' must be a boolean");
  EXPECT_EQ(b.rejection("start_everything", json::object()), "unknown command: start_everything");
}

TEST(Commands, StartStopLifecycle) {
  Backend b;
  EXPECT_FALSE(b.running());
  EXPECT_EQ(b.call("stop_engine")->dump(), "null");  // nothing to stop

  auto started = b.call("start_engine", start_args("Mic", "Cable Input"));
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(started->dump(), "null");
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.host->live_streams(), 2u);

  // These arguments pass the type checks, so the refusal comes from AppState::start_engine, and
  // the next two checks show that the first engine kept its streams.
  EXPECT_EQ(b.rejection("start_engine", start_args()), "engine is already running");
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.host->live_streams(), 2u);

  // Listing while the engine runs, with the record keys in their order.
  auto list = b.call("list_audio_devices", nullptr);
  // The list was requested with JSON null as its arguments, which counts as passing none.
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].dump(), R"({"name":"Mic","kind":"input","is_virtual":false,"is_default":true})");
  EXPECT_EQ(list->size(), 3u);

  EXPECT_EQ(b.call("set_denoise_enabled", {{"enabled", false}})->dump(), "null");
  EXPECT_TRUE(b.running());

  EXPECT_EQ(b.call("stop_engine")->dump(), "null");
  EXPECT_FALSE(b.running());
  EXPECT_EQ(b.host->live_streams(), 0u);
  EXPECT_EQ(b.call("stop_engine")->dump(), "null");

  // The streams went before the devices, output first each time.
  auto events = b.host->events();
  // Keeps end() - 4 below from pointing before the start of the log.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(events.end() - 4, events.end()),
      (std::vector<std::string>{"destroy output", "destroy input", "release Cable Input", "release Mic"}));
}

TEST(Commands, DefaultDevicesWhenNamesAreAbsentOrNull) {
  Backend b;
  ASSERT_TRUE(b.call("start_engine", {{"denoise", false}, {"onMeter", {{"channel", 1}}}}).ok());
  // The default output is Speakers, and its stream was opened with two channels.
  EXPECT_EQ(b.host->stream(Direction::output)->config().channels, 2);
  auto events = b.host->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "build input Mic"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "build output Speakers"), events.end());
}

TEST(Commands, FailedStartsLeaveNothingRunning) {
  Backend b;
  const std::pair<json, std::string> cases[] = {
      {start_args("Nope"), "input 'Nope' not found"},
      {start_args("Mic", "mic"), "output 'mic' not found"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(b.rejection("start_engine", args), message);
    EXPECT_FALSE(b.running());
    EXPECT_EQ(b.host->live_streams(), 0u);
  }
  // Entry 1 is Cable Input. This start finds both devices and fails only when the output is told
  // to play, so it also checks that streams already built are taken down again.
  b.host->devices_spec[1].fail_play = true;
  EXPECT_EQ(b.rejection("start_engine", start_args("Mic", "Cable Input")), "output play()");
  EXPECT_EQ(b.host->live_streams(), 0u);
  b.host->devices_spec[1].fail_play = false;
  // The same arguments succeed once the fault is cleared, so the failed starts left nothing behind
  // that blocks a new one.
  ASSERT_TRUE(b.call("start_engine", start_args("Mic", "Cable Input")).ok());
  EXPECT_TRUE(b.running());
}

TEST(Commands, EngineThatEndsWithoutReporting) {
  Backend b;
  // The exception is raised on the engine thread before it reports. The thread swallows it, the
  // promise is dropped unsent, and the waiting start falls back to its preset error.
  b.host->throw_on_enumeration = true;
  EXPECT_EQ(b.rejection("start_engine", start_args("Mic")), "engine exited before starting");
  EXPECT_FALSE(b.running());
}

TEST(Commands, DenoiseFlagIsNotRememberedWhileStopped) {
  Backend b;
  // Accepted although no engine runs, and without effect: the start below brings its own value.
  ASSERT_TRUE(b.call("set_denoise_enabled", {{"enabled", false}}).ok());
  ASSERT_TRUE(b.call("start_engine", start_args()).ok());  // denoise: true
  // The scripted model halves the signal: what comes out after the prefill
  // shows whether the engine runs it.
  auto input = b.host->stream(Direction::input);
  auto output = b.host->stream(Direction::output);
  float first = 0.0f;
  // The engine works on its own thread, so audio takes an unknown number of rounds to come
  // through. The loop feeds 480 samples of 0.2 and takes 96 back each time, stopping at the first
  // non-zero one, and gives up after 2000 rounds with first still 0, which fails the check below.
  for (int i = 0; i < 2000 && first == 0.0f; ++i) {
    ASSERT_TRUE(input->deliver(std::vector<float>(480, 0.2f)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<float> block(2 * 48);
    ASSERT_TRUE(output->render(block));
    for (float x : block)
      if (x != 0.0f && first == 0.0f) first = x;
  }
  // 0.2 halved by the model is 0.1, so denoising was on despite the earlier false.
  EXPECT_FLOAT_EQ(first, 0.1f);
}

TEST(AppState, DestructionStopsTheEngine) {
  Backend b;
  ASSERT_TRUE(b.call("start_engine", start_args()).ok());
  // Destroys the AppState with its engine running. The host survives through the fixture's own
  // pointer and can still be asked for its streams.
  b.state.reset();
  EXPECT_EQ(b.host->live_streams(), 0u);
}

}  // namespace
}  // namespace calvane
