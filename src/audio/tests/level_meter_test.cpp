/*
 * Checks how output samples become meter bars and levels, how a frame is written as JSON, and how
 * frames reach a page that reads slowly. The bar, accumulator and JSON tests run on one thread
 * with hand-made samples. The sender test needs a second party: a channel that holds the forwarder
 * inside its first send, so that the backlog can be seen to shrink to one frame. Its order of
 * steps matters: wait for the first send, queue more frames, destroy the sender, and only then
 * release the channel.
 */
#include "audio/level_meter.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace calvane::audio {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(ComputeBars, EachBarIsThePeakOfItsSliceUpToFullScale) {
  std::vector<float> window(1920, 0.0f);  // seg = 40
  // The peak sits on the last sample of each slice and is negative, so a slice cut short or a
  // missing absolute value shows. Bar 40 reaches 1.0; bars 41 to 47 (1.025 to 1.175) must be
  // clamped.
  for (std::size_t i = 0; i < 48; ++i) window[40 * i + 39] = -0.025f * static_cast<float>(i);
  const auto bars = compute_bars(window, 48);
  ASSERT_EQ(bars.size(), 48u);
  for (std::size_t i = 0; i < 48; ++i)
    EXPECT_FLOAT_EQ(bars[i], std::min(0.025f * static_cast<float>(i), 1.0f)) << i;
}

TEST(ComputeBars, ShortWindowsNaNAndInfinity) {
  EXPECT_EQ(compute_bars({}, 48), std::vector<float>(48, 0.0f));
  EXPECT_TRUE(compute_bars(std::vector<float>{1.0f}, 0).empty());

  // Fewer samples than bars: one sample per bar, the rest are 0.0.
  const std::vector<float> five = {0.1f, NaN, -Inf, 0.2f, 0.5f};
  const auto bars = compute_bars(five, 48);
  EXPECT_EQ(bars[0], 0.1f);
  EXPECT_EQ(bars[1], 0.0f);  // NaN is ignored
  EXPECT_EQ(bars[2], 1.0f);  // infinity is not: full scale
  EXPECT_EQ(bars[3], 0.2f);
  EXPECT_EQ(bars[4], 0.5f);
  for (std::size_t i = 5; i < 48; ++i) EXPECT_EQ(bars[i], 0.0f);
}

TEST(MeterAccumulator, LevelsAndReset) {
  MeterAccumulator acc;
  // Alternating signs keep both the RMS and the peak at 0.5, and 1600 samples do not divide evenly
  // into 48 bars.
  for (int i = 0; i < 1600; ++i) acc.window.push_back(i % 2 ? 0.5f : -0.5f);
  acc.add_input(0.3f);
  acc.add_input(-0.4f);
  MeterFrame f = acc.take_frame();
  EXPECT_FLOAT_EQ(f.output, 0.5f);
  EXPECT_FLOAT_EQ(f.input, static_cast<float>(std::sqrt((0.09 + 0.16) / 2)));
  EXPECT_EQ(std::vector<float>(f.bars.begin(), f.bars.end()), std::vector<float>(48, 0.5f));
  EXPECT_TRUE(acc.window.empty());
  EXPECT_GE(acc.window.capacity(), 8192u);

  // With no input since the last take, the mean has no samples to divide by: the levels must be 0,
  // not NaN.
  MeterFrame empty = acc.take_frame();
  EXPECT_EQ(empty.input, 0.0f);
  EXPECT_EQ(empty.output, 0.0f);
  EXPECT_EQ(std::vector<float>(empty.bars.begin(), empty.bars.end()), std::vector<float>(48, 0.0f));

  acc.window = {0.1f, -0.05f};
  const auto bars = acc.take_frame().bars;
  EXPECT_EQ(*std::max_element(bars.begin(), bars.end()), 0.1f);
}

TEST(MeterJson, KeyOrderShortestFloatsAndNull) {
  // 0.1f widened to double would print as 0.10000000149011612, so the expected text holds only if
  // floats are written in their shortest form.
  MeterFrame f{0.1f, NaN, {1.0f, 0.0f, 0.3f, Inf}};
  std::string zeros;
  for (std::size_t i = 4; i < METER_BARS; ++i) zeros += ",0";
  EXPECT_EQ(to_json(f).dump(), R"({"input":0.1,"output":null,"bars":[1,0,0.3,null)" + zeros + "]}");
}

TEST(MeterJson, NumbersReadBackAsTheSameFloat) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  MeterFrame f;
  f.input = 1e-7f;
  f.output = 0.33333334f;
  for (float& bar : f.bars) bar = dist(rng);
  const auto j = to_json(f);
  auto same = [](const ChannelMessage& v, float expected) {
    const std::string text = v.dump();
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    return back == expected;
  };
  EXPECT_TRUE(same(j["input"], f.input));
  EXPECT_TRUE(same(j["output"], f.output));
  for (int i = 0; i < 48; ++i) EXPECT_TRUE(same(j["bars"][i], f.bars[i])) << i;
}

// A page whose first send blocks until released: frames queue up behind it.
class SlowChannel : public MeterChannel {
 public:
  bool send(ChannelMessage message) override {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can tell that the forwarder is now held in this call.
    received_.push_back(message["input"].get<float>());
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return false;  // a page that is gone: ignored
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<float> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<float> received_;
};

TEST(MeterSender, SlowPageGetsOnlyTheNewestFrameThenTheChannelIsReleased) {
  auto channel = std::make_shared<SlowChannel>();
  std::weak_ptr<SlowChannel> weak = channel;
  {
    MeterSender sender = MeterSender::start(channel);
    sender.send({1.0f, 0.0f, {}});
    // Without this wait, a later frame could replace frame 1 before the forwarder takes it.
    ASSERT_EQ(channel->wait_for(1).size(), 1u);
    for (int i = 2; i <= 10; ++i) sender.send({static_cast<float>(i), 0.0f, {}});
  }  // the sender closes the queue behind the backlog
  // Comes after the sender's destructor, which therefore must not wait for the blocked send.
  channel->release();
  EXPECT_EQ(channel->wait_for(2), (std::vector<float>{1.0f, 10.0f}));
  channel.reset();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired()) << "the forwarder ends and releases the channel";
}

}  // namespace
}  // namespace calvane::audio
