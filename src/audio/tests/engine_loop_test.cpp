#include "audio/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "allocation_counter.h"
#include "audio/testing/fake_host.h"
#include "dsp/testing/fake_models.h"

namespace calvane::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

struct CapturingChannel : MeterChannel {
  bool send(ChannelMessage message) override {
    std::lock_guard lock(mutex);
    frames.push_back(nlohmann::json(message));
    return true;
  }
  std::vector<nlohmann::json> wait_for(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (frames.size() >= n) return frames;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  std::vector<nlohmann::json> frames;
};

// An engine loop over fake mono devices, driven by hand with a fake clock.
struct Rig {
  explicit Rig(dsp::DenoiserFactory factory, bool denoise = true, std::uint32_t in_rate = 48000,
               std::shared_ptr<FakeHost> own_host = nullptr, std::uint32_t out_rate = 48000) {
    if (own_host) host = std::move(own_host);
    host->devices_spec = {testing::fake_input("Mic", 1, in_rate), testing::fake_output("Out", 1, out_rate)};
    auto devs = host->devices().value();
    flags = std::make_shared<EngineFlags>(denoise);
    auto streams = open_streams(*devs[0], *devs[1], std::shared_ptr<WakeToken>(flags, &flags->wake));
    EXPECT_TRUE(streams.ok());
    EngineServices services{host,
                            std::move(factory),
                            [this](std::string_view line) {
                              if (capture) lines.emplace_back(line);
                            },
                            {}};
    loop.emplace(std::move(streams).value(), flags, std::move(services));
    loop->attach_meter(MeterSender::start(meter));
    render(2880);  // the output plays the prefill while the model is built
    loop->start_denoiser();
    loop->start_timers(now);
  }

  void deliver(const std::vector<float>& block) {
    ASSERT_TRUE(host->stream(Direction::input)->deliver(block));
  }
  std::vector<float> render(std::size_t frames) {
    std::vector<float> out(frames);
    EXPECT_TRUE(host->stream(Direction::output)->render(out));
    return out;
  }
  void turn(std::chrono::nanoseconds advance = 1ms) {
    now += advance;
    loop->turn(now);
  }
  std::vector<std::string> lines_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<EngineFlags> flags;
  std::shared_ptr<CapturingChannel> meter = std::make_shared<CapturingChannel>();
  std::vector<std::string> lines;
  bool capture = true;  // off where the capture's own allocations would count
  EngineLoop::Clock::time_point now{};
  std::optional<EngineLoop> loop;
};

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (start + static_cast<float>(i)) / 65536.0f;
  return v;
}

// A model that cannot be built: the engine passes audio through.
dsp::DenoiserFactory no_model() {
  return [](const Diagnostics&) -> krv::Result<dsp::Denoiser> {
    return krv::Error("model runtime not available");
  };
}

// The resampler's kernel holds back this many input samples (the last ones).
constexpr std::size_t HELD = 16;
// Where the first input after the model build comes out: the output ring is
// laid with it so that what is queued then, the ring and what the model holds,
// stands at the 60 ms prefill plus half an input buffer (its mean over time is
// the prefill). A first buffer of 480 gives 480 - HELD at the model's rate,
// one of 480 + HELD a whole hop.
constexpr std::size_t LAID = 2880 + 240 - (480 - HELD);
constexpr std::size_t LAID_FOR_A_HOP = 2880 + 240 - 480;

// A model made for another rate than the engine's.
dsp::DenoiserFactory model_at(std::uint32_t sr) {
  return [sr](const Diagnostics& diag) -> krv::Result<dsp::Denoiser> {
    auto model = std::make_unique<dsp::testing::ScriptedModel>();
    model->sr = sr;
    return dsp::Denoiser::with_model(std::move(model), diag);
  };
}

TEST(EngineLoop, PassthroughIsTheInputAfterThePrefillAndTheResamplersDelay) {
  {
    Rig rig(model_at(16000));
    EXPECT_EQ(
        rig.lines_with("failed"),
        (std::vector<std::string>{
            "failed to start KVN3 \u2014 passthrough: the model runs at 16000 Hz, the engine at 48000 Hz"}));
    EXPECT_EQ(rig.loop->denoiser(), nullptr);
  }
  Rig rig(no_model());
  EXPECT_EQ(
      rig.lines,
      (std::vector<std::string>{"failed to start KVN3 \u2014 passthrough: model runtime not available"}));
  rig.deliver(ramp(480, 1));
  rig.turn();
  rig.deliver(ramp(480, 481));
  rig.turn();
  const auto out = rig.render(2880 + 960);
  for (std::size_t i = 0; i < LAID; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (std::size_t i = 0; i < 960 - HELD; ++i)
    ASSERT_EQ(out[LAID + i], ramp(1, 1.0f + static_cast<float>(i))[0]) << i;
  EXPECT_EQ(out[LAID + 960 - HELD], 0.0f) << "the last samples wait for the kernel's reach";

  // The meter sees the input and what went out.
  rig.turn(40ms);
  const auto frames = rig.meter->wait_for(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_GT(frames[0]["input"].get<float>(), 0.0f);
  EXPECT_GT(frames[0]["output"].get<float>(), 0.0f);
  EXPECT_EQ(frames[0]["bars"].size(), METER_BARS);
}

TEST(EngineLoop, InputThatArrivedWhileTheModelWasBuiltIsDropped) {
  auto host = std::make_shared<FakeHost>();
  auto slow_model = [host](const Diagnostics&) -> krv::Result<dsp::Denoiser> {
    EXPECT_TRUE(host->stream(Direction::input)->deliver(ramp(2400, 1)));
    return krv::Error("model runtime not available");
  };
  Rig rig(slow_model, true, 48000, host);
  rig.deliver(ramp(480, 100001));
  rig.turn();
  const auto out = rig.render(2880 + 480);
  for (std::size_t i = 0; i < 480 - HELD; ++i)
    ASSERT_EQ(out[LAID + i], ramp(1, 100001.0f + static_cast<float>(i))[0]) << i;
}

TEST(EngineLoop, StatisticsLineEveryTwoSeconds) {
  Rig rig(no_model());
  rig.deliver(ramp(480, 1));
  rig.turn();  // out_ring: the prefill and half a buffer
  rig.turn(1998ms);
  EXPECT_TRUE(rig.lines_with("[engine]").empty());
  rig.turn(1ms);  // two seconds since the start; the drift control runs first
  EXPECT_EQ(rig.lines_with("[engine]"),
            (std::vector<std::string>{"[engine] fill=65ms step=1.000480 under=0 over=0 dn=true "
                                      "lsnr=0.0 in_acc=0 out_ready=0 resets=0"}));
}

TEST(EngineLoop, StatsLineFormat) {
  StatsLine s{58.4f, 0.91875f, 0, 0, true, 23.44f, 210, 0, 0};
  EXPECT_EQ(
      format_stats(s),
      "[engine] fill=58ms step=0.918750 under=0 over=0 dn=true lsnr=23.4 in_acc=210 out_ready=0 resets=0");
  StatsLine t{0.0f, 2.01f, 12345678901234ull, 7, false, -3.25f, 0, 96000, 3};
  EXPECT_EQ(format_stats(t),
            "[engine] fill=0ms step=2.010000 under=12345678901234 over=7 dn=false lsnr=-3.2 in_acc=0 "
            "out_ready=96000 resets=3");
}

// Turns without input until the model rebuilt off the engine thread is in.
void finish_rebuild(Rig& rig) {
  for (int i = 0; i < 5000 && rig.loop->rebuilding(); ++i) {
    std::this_thread::sleep_for(1ms);
    rig.turn();
  }
  ASSERT_FALSE(rig.loop->rebuilding());
}

TEST(EngineLoop, NonFiniteOutputRebuildsTheModelThenFallsBackSilently) {
  dsp::testing::CountingFactory factory;
  factory.nan_hops = {0};  // every fresh model emits a NaN in its first hop
  factory.fail_from = 2;   // the second rebuild fails
  Rig rig(factory.factory());
  rig.deliver(ramp(480 + HELD, 1));
  rig.turn();
  finish_rebuild(rig);
  rig.deliver(ramp(480, 481 + HELD));
  rig.turn();
  finish_rebuild(rig);
  rig.deliver(ramp(480, 961 + HELD));
  rig.turn();
  EXPECT_EQ(rig.loop->resets(), 2u);
  EXPECT_EQ(rig.loop->denoiser(), nullptr);
  EXPECT_EQ(rig.lines_with("[engine] KVN3"),
            (std::vector<std::string>{
                "[engine] KVN3 produced non-finite values \u2014 recreating the model (reset #1)",
                "[engine] KVN3 produced non-finite values \u2014 recreating the model (reset #2)"}));
  EXPECT_EQ(rig.lines_with("[denoiser]").size(), 2u);
  EXPECT_EQ(rig.lines.size(), 4u) << "a failed rebuild writes nothing";

  const auto out = rig.render(2880 + 480 + 480 + 480);
  for (std::size_t i = 0; i < 480; ++i) {
    const float expected = i == 240 ? 0.0f : 0.5f * ramp(1, 1.0f + static_cast<float>(i))[0];
    ASSERT_EQ(out[LAID_FOR_A_HOP + i], expected) << i;
    const float second = i == 240 ? 0.0f : 0.5f * ramp(1, 481.0f + static_cast<float>(i))[0];
    ASSERT_EQ(out[LAID_FOR_A_HOP + 480 + i], second) << i;
    ASSERT_EQ(out[LAID_FOR_A_HOP + 960 + i], ramp(1, 961.0f + static_cast<float>(i))[0])
        << "passthrough " << i;
  }
}

TEST(EngineLoop, AudioPassesThroughWhileTheModelRebuildsOffTheEngineThread) {
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto made = std::make_shared<std::atomic<int>>(0);
  Rig rig([made, opened](const Diagnostics& diag) -> krv::Result<dsp::Denoiser> {
    if (made->fetch_add(1) == 1) opened.wait();  // the rebuild waits for the test
    auto model = std::make_unique<dsp::testing::ScriptedModel>();
    if (*made == 1) model->nan_hops = {0};
    return dsp::Denoiser::with_model(std::move(model), diag);
  });
  rig.deliver(ramp(480 + HELD, 1));
  rig.turn();
  ASSERT_TRUE(rig.loop->rebuilding());
  for (int i = 0; i < 3; ++i) {  // turns go on while the rebuild waits
    rig.deliver(ramp(480, 481 + HELD + 480.0f * static_cast<float>(i)));
    rig.turn();
  }
  gate->set_value();
  finish_rebuild(rig);
  ASSERT_NE(rig.loop->denoiser(), nullptr);
  rig.deliver(ramp(480, 1921 + HELD));
  rig.turn();
  const auto out = rig.render(2880 + 5 * 480);
  for (std::size_t i = 0; i < 3 * 480; ++i)
    ASSERT_EQ(out[LAID_FOR_A_HOP + 480 + i], ramp(1, 481.0f + static_cast<float>(i))[0])
        << "passthrough " << i;
  for (std::size_t i = 0; i < 480; ++i)
    ASSERT_EQ(out[LAID_FOR_A_HOP + 4 * 480 + i], 0.5f * ramp(1, 1921.0f + static_cast<float>(i))[0])
        << "new model " << i;
}

TEST(EngineLoop, DenoiseOffPassesThroughAndLeavesTheDenoiserAlone) {
  dsp::testing::CountingFactory factory;
  Rig rig(factory.factory(), /*denoise=*/false);
  ASSERT_NE(rig.loop->denoiser(), nullptr);
  for (int i = 0; i < 3; ++i) {
    rig.deliver(ramp(480, 1));
    rig.turn();
  }
  EXPECT_EQ(rig.loop->denoiser()->in_acc(), 0u);
  EXPECT_EQ(rig.loop->denoiser()->out_ready(), 0u);
  rig.flags->denoise = true;
  rig.deliver(ramp(300, 1));
  rig.turn();
  EXPECT_EQ(rig.loop->denoiser()->in_acc(), 300u);
}

struct Stats {
  unsigned fill_ms = 0;
  unsigned long long over = 0;
  std::size_t out_ready = 0;
};
Stats parse_stats(const std::string& line) {
  Stats s;
  float step, lsnr;
  unsigned long long under, resets;
  char dn[8];
  std::size_t in_acc;
  EXPECT_EQ(std::sscanf(line.c_str(),
                        "[engine] fill=%ums step=%f under=%llu over=%llu dn=%7s lsnr=%f in_acc=%zu "
                        "out_ready=%zu resets=%llu",
                        &s.fill_ms, &step, &under, &s.over, dn, &lsnr, &in_acc, &s.out_ready, &resets),
            9)
      << line;
  return s;
}

// Microphone to output in samples once the drift control has settled, after
// a first buffer of `first` samples set where the later buffers of one hop
// fall against the model's hops.
long settled_delay(std::size_t first) {
  dsp::testing::CountingFactory factory;
  Rig rig(factory.factory());
  rig.capture = false;
  auto step = [&](const std::vector<float>& block) {
    rig.deliver(block);
    rig.turn(10ms);
    return rig.render(480);
  };
  step(std::vector<float>(first, 0.0f));
  for (int i = 0; i < 6000; ++i) step(std::vector<float>(480, 0.0f));
  // A click 380 samples before the end of its buffer, which arrives at once.
  std::vector<float> click(480, 0.0f);
  click[100] = 1.0f;
  for (long played = 0; played < 48000; played += 480) {
    const auto out = step(played == 0 ? click : std::vector<float>(480, 0.0f));
    const auto peak =
        std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    if (std::abs(*peak) > 0.2f) return 380 + played + (peak - out.begin());
  }
  return -1;
}

TEST(EngineLoop, TheDelayIsThePrefillWhereverTheInputsBuffersFallAgainstTheHops) {
  // What waits in the denoiser for the rest of its hop (0 to 10 ms) is held
  // at the prefill together with the output ring, not on top of it.
  for (const std::size_t first : {480u, 200u, 400u, 470u})
    EXPECT_NEAR(static_cast<double>(settled_delay(first)), 2880.0 + HELD, 24.0) << first;
}

TEST(EngineLoop, StalledOutputWithTheDenoiserKeepsNoBacklogBeyondTheRing) {
  dsp::testing::CountingFactory factory;
  Rig rig(factory.factory());
  for (int i = 0; i < 30; ++i) {  // 6720 samples of room after the prefill: full well before 30 hops
    rig.deliver(ramp(480, 1));
    rig.turn();
  }
  rig.turn(2s);
  for (int i = 0; i < 5; ++i) {
    rig.deliver(ramp(480, 1));
    rig.turn();
  }
  rig.turn(2s);
  const auto lines = rig.lines_with("[engine] fill");
  ASSERT_EQ(lines.size(), 2u);
  const Stats a = parse_stats(lines[0]), b = parse_stats(lines[1]);
  EXPECT_EQ(a.fill_ms, 200u);
  EXPECT_EQ(b.fill_ms, 200u);
  EXPECT_EQ(a.out_ready, 0u);
  EXPECT_EQ(b.out_ready, 0u);
  EXPECT_GT(a.over, 0u) << "what the full ring dropped is counted";
}

TEST(EngineLoop, AfterAStallTheRingsSurplusIsDroppedAtOnce) {
  Rig rig(no_model());
  for (int i = 0; i < 30; ++i) {  // the output stalls: the ring fills up
    rig.deliver(ramp(480, 1));
    rig.turn(10ms);
  }
  for (int i = 0; i < 170; ++i) {  // then plays on at the input's pace
    rig.deliver(ramp(480, 1));
    rig.turn(10ms);
    rig.render(480);
  }
  const auto lines = rig.lines_with("[engine] fill");
  ASSERT_EQ(lines.size(), 1u);
  // Back at the prefill after the first correction, instead of 200 ms
  // falling at half a percent.
  EXPECT_LE(parse_stats(lines[0]).fill_ms, 70u) << lines[0];
}

TEST(EngineLoop, ModelErrorsAreReportedEachTurnAndAudioKeepsFlowing) {
  Rig rig([](const Diagnostics& diag) -> krv::Result<dsp::Denoiser> {
    auto model = std::make_unique<dsp::testing::ScriptedModel>();
    model->failing = true;
    return dsp::Denoiser::with_model(std::move(model), diag);
  });
  rig.deliver(ramp(480 + HELD, 1));
  rig.turn();
  rig.turn();
  EXPECT_EQ(rig.lines_with("denoiser error: "),
            (std::vector<std::string>(2, "denoiser error: scripted model failure")));
  EXPECT_EQ(rig.loop->denoiser()->in_acc(), 480u);
}

TEST(EngineLoop, AFailedStreamStopsTheTurnsAndShutdownGoesOutputFirst) {
  Rig rig(no_model());
  rig.deliver(ramp(480, 1));
  rig.turn();
  ASSERT_FALSE(rig.loop->failed());
  for (int i = 0; i < 10000; ++i)
    ASSERT_TRUE(rig.host->stream(Direction::output)->raise_error("device lost"));
  rig.deliver(ramp(480, 481));
  rig.turn();
  EXPECT_TRUE(rig.loop->failed());
  EXPECT_EQ(rig.loop->fault(), "output stream error: device lost");
  const auto out = rig.render(2880 + 960);
  EXPECT_EQ(out[LAID + 479], 0.0f) << "the input after the error went nowhere";
  rig.loop->shutdown();
  const auto events = rig.host->events();
  const auto out_stream = std::find(events.begin(), events.end(), "destroy output");
  const auto in_stream = std::find(events.begin(), events.end(), "destroy input");
  ASSERT_NE(out_stream, events.end());
  ASSERT_NE(in_stream, events.end());
  EXPECT_LT(out_stream, in_stream);
  EXPECT_EQ(rig.host->live_streams(), 0u);
}

TEST(EngineLoop, TurnsAllocateNothing) {
  // Meter frames, drift corrections and a statistics line included.
  dsp::testing::CountingFactory factory;
  Rig rig(factory.factory());
  rig.capture = false;
  std::vector<float> block(480), played(480);
  auto run_turns = [&](int n) {
    for (int i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < block.size(); ++k)
        block[k] = 0.1f * std::sin(0.01f * static_cast<float>(k + 480 * i));
      ASSERT_TRUE(rig.host->stream(Direction::input)->deliver(block));
      rig.turn(10ms);
      ASSERT_TRUE(rig.host->stream(Direction::output)->render(played));
    }
  };
  run_turns(10);
  const long before = krv::testing::allocation_count_on_this_thread();
  run_turns(300);
  EXPECT_EQ(krv::testing::allocation_count_on_this_thread(), before);
}

TEST(EngineLoop, BuiltInModelDenoisesWithItsLag) {
  Rig rig(&dsp::Denoiser::create);
  EXPECT_EQ(rig.lines,
            (std::vector<std::string>{"[denoiser] KVN3 ready: hop=480 fft=960 sr=48000 lookahead=2"}));
  std::vector<float> tone(480);
  for (int hop = 0; hop < 10; ++hop) {
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.2f * std::sin(0.05f * static_cast<float>(static_cast<std::size_t>(hop) * 480 + i));
    rig.deliver(tone);
    rig.turn(10ms);
  }
  // Ten hops in, some held back by the resampler: nine hops out.
  EXPECT_EQ(rig.loop->denoiser()->in_acc(), 480 - HELD);
  const auto out = rig.render(2880 + 9 * 480);
  float peak = 0.0f;
  for (std::size_t i = LAID; i < out.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out[i]));
    peak = std::max(peak, std::fabs(out[i]));
  }
  EXPECT_GT(peak, 1e-3f);
  EXPECT_FALSE(rig.loop->denoiser()->non_finite());
}

TEST(EngineLoop, TheModelRunsAtItsOwnRateWhateverTheDevicesRates) {
  // 44.1 kHz on both sides: 4410 samples in are about 4800 at the model's
  // rate, ten hops less the resampler's hold, and about 4410 out again.
  dsp::testing::CountingFactory factory;
  Rig rig(factory.factory(), true, 44100, nullptr, 44100);
  EXPECT_FLOAT_EQ(rig.loop->resampler().base_step(), 0.91875f);
  for (int i = 0; i < 10; ++i) {
    rig.deliver(std::vector<float>(441, 0.25f));
    rig.turn(10ms);
  }
  const std::size_t at_model_rate = static_cast<std::size_t>((4410.0 - HELD) / 0.91875);
  EXPECT_NEAR(static_cast<double>(rig.loop->denoiser()->in_acc()), static_cast<double>(at_model_rate % 480),
              1.0);
  // Laid as above at the output rate: 2646 + 220.5 less the first buffer's
  // 463 samples at the model's rate, 425.4 at the output's.
  constexpr std::size_t laid = 2441;
  const auto out = rig.render(laid + 4410);
  std::size_t settled = 0;
  for (std::size_t i = laid; i < out.size(); ++i)
    if (std::abs(out[i] - 0.125f) < 1e-3f) ++settled;  // the scripted model halves
  EXPECT_NEAR(static_cast<double>(settled), (at_model_rate / 480 * 480) * 0.91875 - 60, 40.0);
}

}  // namespace
}  // namespace calvane::audio
