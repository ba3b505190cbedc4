/*
 * Checks the audio path between devices and engine without real hardware: blocks pass through the
 * callbacks into and out of sample rings, a wake token signals the engine, and open_streams joins
 * these parts over a scripted fake host. The callback tests work both ring ends from the test
 * thread, so their counts are exact. The fake host records the order of build and play calls and
 * hands back its streams, so a test can render a block or raise an error as a device would.
 */
#include "audio/streams.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "audio/testing/fake_host.h"

namespace calvane::audio {
namespace {

using testing::fake_input;
using testing::fake_output;
using testing::FakeHost;

// Ends at the first failed pop, so it is meant for a ring whose producer has stopped.
std::vector<float> drain(SampleConsumer& c) {
  std::vector<float> out;
  float x;
  while (c.pop(x)) out.push_back(x);
  return out;
}

TEST(InputCallback, AveragesCompleteFramesAndWakes) {
  struct Case {
    std::vector<float> block;
    std::uint16_t channels;
    std::vector<float> mono;
  };
  // In the first case (1 + 0) / 2 and (0.25 + 0.75) / 2 both give 0.5. The last case has one
  // sample for two channels: no frame is complete and nothing is stored, yet the engine must still
  // be woken.
  const Case cases[] = {
      {{1.0f, 0.0f, 0.25f, 0.75f}, 2, {0.5f, 0.5f}},
      {{0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
      {{1.0f, 1.0f, 1.0f, 0.5f, 0.5f}, 3, {1.0f}},  // a trailing partial frame is ignored
      {{1.0f}, 2, {}},
  };
  for (const auto& c : cases) {
    SampleRing ring = make_sample_ring(16);
    Counters counters;
    WakeToken wake;
    input_callback(c.block, c.channels, ring.producer, counters, wake);
    EXPECT_EQ(drain(ring.consumer), c.mono);
    // With a zero timeout park() only takes a wake that is already posted and does not wait for
    // one.
    EXPECT_TRUE(wake.park(std::chrono::nanoseconds(0))) << "each block wakes the engine";
  }
}

TEST(InputCallback, FullRingCountsEveryLostFrame) {
  SampleRing ring = make_sample_ring(100);
  Counters counters;
  WakeToken wake;
  std::vector<float> block(480, 0.25f);
  input_callback(block, 1, ring.producer, counters, wake);
  EXPECT_EQ(drain(ring.consumer).size(), 100u);
  // Of 480 mono frames 100 fit, and the other 380 are counted one by one, not as one overrun.
  EXPECT_EQ(counters.over.load(), 380u);
}

TEST(OutputCallback, CopiesToEveryChannelAndCountsShortages) {
  SampleRing ring = make_sample_ring(8);
  Counters counters;
  ring.producer.push(0.5f);
  ring.producer.push(-0.25f);
  std::vector<float> block(6 * 3 + 2, 9.0f);  // three six-channel frames, two stray samples
  output_callback(block, 6, ring.consumer, counters);
  // Two samples were queued for three frames. The third frame is filled with zeros on all six
  // channels and counts as one shortage, because the counter goes by frames and not by channel
  // samples.
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(block[c], 0.5f);
    EXPECT_EQ(block[6 + c], -0.25f);
    EXPECT_EQ(block[12 + c], 0.0f);
  }
  // Samples after the last whole frame are left as they were.
  EXPECT_EQ(block[18], 9.0f);
  EXPECT_EQ(counters.under.load(), 1u);

  std::vector<float> silent(480, 9.0f);
  output_callback(silent, 1, ring.consumer, counters);
  EXPECT_EQ(silent, std::vector<float>(480, 0.0f));
  // The counter adds up over blocks: 1 from before plus 480 frames from an empty ring.
  EXPECT_EQ(counters.under.load(), 481u);
}

TEST(SampleRing, ExactCapacityAndProducerFill) {
  SampleRing ring = make_sample_ring(3);
  EXPECT_TRUE(ring.producer.push(1.0f));
  EXPECT_TRUE(ring.producer.push(2.0f));
  EXPECT_TRUE(ring.producer.push(3.0f));
  // A push into a full ring is refused and does not overwrite; the oldest sample is still the
  // first one popped below.
  EXPECT_FALSE(ring.producer.push(4.0f));
  EXPECT_EQ(ring.producer.fill(), 3u);
  float x = 0;
  ASSERT_TRUE(ring.consumer.pop(x));
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(ring.producer.fill(), 2u);
}

TEST(SampleRing, TwoThreadsSeeEverySampleInOrder) {
  SampleRing ring = make_sample_ring(64);
  // 20000 samples through 64 slots wrap the ring over 300 times. Each integer this small has an
  // exact float value, so comparing for equality is sound.
  constexpr int N = 20000;
  std::thread producer([&] {
    // `i` moves on only after a successful push, so a full ring delays a value but never drops it.
    for (int i = 0; i < N;) {
      if (ring.producer.push(static_cast<float>(i))) ++i;
      else std::this_thread::yield();
    }
  });
  float x = 0;
  for (int expected = 0; expected < N;) {
    if (!ring.consumer.pop(x)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(x, static_cast<float>(expected));
    ++expected;
  }
  producer.join();
}

TEST(WakeToken, WakesBeforeAParkCountAsOne) {
  WakeToken wake;
  EXPECT_FALSE(wake.park(std::chrono::nanoseconds(0)));
  wake.wake();
  wake.wake();
  EXPECT_TRUE(wake.park(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(wake.park(std::chrono::nanoseconds(0)));
  std::thread waker([&] { wake.wake(); });
  // The result is true whether the wake comes before or during the park; ten seconds is only the
  // upper limit.
  EXPECT_TRUE(wake.park(std::chrono::seconds(10)));
  waker.join();
}

TEST(StreamSizes, RingsAndPrefillFollowTheRates) {
  // The columns are rate, input capacity, output capacity and prefill. At 48000 Hz they are a
  // tenth, a fifth and 0.06 of a second. At 16000 Hz the first two would be 1600 and 3200, but
  // 2048 and 4096 are expected, so low rates do not shrink the rings in proportion.
  const std::tuple<std::uint32_t, std::size_t, std::size_t, std::size_t> cases[] = {
      {48000, 4800, 9600, 2880}, {44100, 4410, 8820, 2646}, {16000, 2048, 4096, 960}};
  for (auto [rate, in_cap, out_cap, prefill] : cases) {
    EXPECT_EQ(in_ring_capacity(rate), in_cap);
    EXPECT_EQ(out_ring_capacity(rate), out_cap);
    EXPECT_EQ(prefill_samples(rate), prefill);
  }
  // The output device's own buffers count in the prefill, down to a third of it.
  EXPECT_EQ(fill_target(2880.0f, 0), 2880.0f);
  EXPECT_EQ(fill_target(2880.0f, 960), 1920.0f);
  // 2880 - 4800 would be negative, so the target stops at 2880 / 3 = 960.
  EXPECT_EQ(fill_target(2880.0f, 4800), 960.0f);
}

TEST(PickF32Config, FirstFloatRangeContainingTheRate) {
  FakeHost host;
  auto spec = fake_input("Mic");
  // The result is a channel count, which tells the ranges apart. The i16 range contains the rates
  // but has the wrong format, and 44100 misses the second range by one. 48000 also lies in the
  // last range, but the earlier match wins.
  spec.input_ranges = {{8, SampleFormat::i16, 8000, 96000},
                       {4, SampleFormat::f32, 8000, 44099},
                       {2, SampleFormat::f32, 44100, 48000},
                       {1, SampleFormat::f32, 8000, 96000}};
  host.devices_spec = {spec};
  auto dev = host.devices().value()[0];
  EXPECT_EQ(pick_f32_config(*dev, Direction::input, 44100).value(), 2);  // ends are inclusive
  EXPECT_EQ(pick_f32_config(*dev, Direction::input, 48000).value(), 2);
  EXPECT_EQ(pick_f32_config(*dev, Direction::input, 96000).value(), 1);
  auto none = pick_f32_config(*dev, Direction::input, 192000);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "input has no f32 @ 192000 Hz");
}

TEST(OpenStreams, DifferentRatesPrefillAndStart) {
  FakeHost host;
  host.devices_spec = {fake_input("Mic", 2, 44100), fake_output("Out", 2, 48000)};
  auto devs = host.devices().value();
  auto s = open_streams(*devs[0], *devs[1], std::make_shared<WakeToken>());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->input_rate, 44100u);
  EXPECT_EQ(s->output_rate, 48000u);
  // The output ring follows the output's 48000 Hz; the input's 44100 Hz would have given 8820 and
  // a prefill of 2646.
  EXPECT_EQ(s->out_capacity, 9600u);
  EXPECT_EQ(s->out_ring.fill(), 2880u);
  // Both streams are built before either plays, so a failed build leaves nothing running.
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{"build input Mic", "build output Out", "play input", "play output"}));
  // The output plays the prefill's silence first.
  std::vector<float> block(2, 1.0f);
  ASSERT_TRUE(host.stream(Direction::output)->render(block));
  EXPECT_EQ(block, std::vector<float>(2, 0.0f));
  // Zeros could also come from an empty ring; a shortage count of 0 shows that they were the
  // prefill.
  EXPECT_EQ(s->counters->under.load(), 0u);
  // The first stream error is kept for the engine; a flood is only counted.
  EXPECT_FALSE(s->fault->failed());
  ASSERT_TRUE(host.stream(Direction::input)->raise_error("device unplugged"));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(host.stream(Direction::output)->raise_error("gone"));
  EXPECT_TRUE(s->fault->failed());
  EXPECT_EQ(s->fault->first(), "input stream error: device unplugged");
  // One input error and 1000 output errors are counted, while the text stays that of the first.
  EXPECT_EQ(s->fault->count(), 1001u);
}

TEST(OpenStreams, SetUpErrorsReleaseEverything) {
  struct Case {
    const char* what;
    // Changes the two device specs before the host receives them; the lambdas capture nothing, so
    // they convert to plain function pointers.
    void (*script)(testing::FakeDeviceSpec& in, testing::FakeDeviceSpec& out);
    const char* message;
  };
  const Case cases[] = {
      {"input config", [](auto& in, auto&) { in.fail_default_config = true; }, "input config"},
      {"output config", [](auto&, auto& out) { out.fail_default_config = true; }, "output config"},
      {"input ranges", [](auto& in, auto&) { in.fail_ranges = true; }, "fake ranges failure"},
      {"no f32 input",
       [](auto& in, auto&) {
         in.input_rate = 44100;
         in.input_ranges = {{1, SampleFormat::f32, 48000, 48000}};
       },
       "input has no f32 @ 44100 Hz"},
      {"no f32 output",
       [](auto&, auto& out) {
         out.output_ranges = {{2, SampleFormat::i16, 8000, 96000}};
       },
       "output has no f32 @ 48000 Hz"},
      {"output build", [](auto&, auto& out) { out.fail_build = true; }, "fake build failure"},
      {"input play", [](auto& in, auto&) { in.fail_play = true; }, "input play()"},
      {"output play", [](auto&, auto& out) { out.fail_play = true; }, "output play()"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    auto in = fake_input("Mic");
    auto out = fake_output("Out");
    c.script(in, out);
    host.devices_spec = {in, out};
    auto devs = host.devices().value();
    auto s = open_streams(*devs[0], *devs[1], std::make_shared<WakeToken>());
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
    // The failures in output build and in play() come after a stream has been built, so this shows
    // that open_streams lets go of it on those paths.
    EXPECT_EQ(host.live_streams(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace calvane::audio
