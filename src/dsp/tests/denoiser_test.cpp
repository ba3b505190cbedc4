/*
 * Checks the denoiser's buffering against a scripted model that halves its input, so each output
 * sample can be worked out by hand. Ramps make order and loss visible, since a sample's value
 * gives its position in the stream. The cases cover hop splitting, non-finite output, a full ring,
 * and a model that fails and then recovers.
 */
#include "dsp/denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "dsp/testing/fake_models.h"

namespace calvane::dsp {
namespace {

using testing::ScriptedModel;

// `model` is a borrowed pointer that lets a test script the model after the denoiser has taken
// ownership. Member order matters: `lines` must exist before with_model writes to it, and m.get()
// must run before m is moved.
struct Fixture {
  explicit Fixture(std::unique_ptr<ScriptedModel> m = std::make_unique<ScriptedModel>())
      : model(m.get()),
        denoiser(Denoiser::with_model(std::move(m), [this](std::string_view l) { lines.emplace_back(l); })) {}
  std::vector<std::string> lines;
  ScriptedModel* model;
  Denoiser denoiser;
};

// Whole numbers of this size, and their halves, are exact in float, so the tests can compare with
// equality.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(Denoiser, ReadyLineOnCreation) {
  Fixture f;
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{"[denoiser] KVN3 ready: hop=480 fft=960 sr=48000 lookahead=2"}));
}

TEST(Denoiser, RunsTheModelOnEveryCompleteHop) {
  Fixture f;
  ASSERT_TRUE(f.denoiser.process({}).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 0u);
  ASSERT_TRUE(f.denoiser.process(ramp(479)).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 479u);
  EXPECT_EQ(f.denoiser.out_ready(), 0u);
  ASSERT_TRUE(f.denoiser.process(ramp(1, 479)).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 0u);
  EXPECT_EQ(f.denoiser.out_ready(), 480u);
  // 1000 samples make two hops with 40 left over, so the ready count rises from 480 to 1440. The
  // third model call reports 10 + 3 = 13.
  ASSERT_TRUE(f.denoiser.process(ramp(1000, 480)).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 40u);
  EXPECT_EQ(f.denoiser.out_ready(), 1440u);
  EXPECT_EQ(f.denoiser.lsnr(), 13.0f);

  // The stream keeps its order: the model halves the ramp.
  auto ring = make_sample_ring(2000);
  std::vector<float> meter;
  std::atomic<std::uint64_t> over{0};
  f.denoiser.drain_into(meter, ring.producer, over);
  ASSERT_EQ(meter.size(), 1440u);
  for (std::size_t i = 0; i < meter.size(); ++i) ASSERT_EQ(meter[i], 0.5f * static_cast<float>(i));
  EXPECT_EQ(f.denoiser.out_ready(), 0u);
  EXPECT_EQ(over.load(), 0u);
}

TEST(Denoiser, NonFiniteOutputIsFlaggedAndCollectedAsZero) {
  auto m = std::make_unique<ScriptedModel>();
  // Spoils the first model call, whose NaN lands at index 480 / 2 = 240.
  m->nan_hops = {0};
  Fixture f(std::move(m));
  ASSERT_TRUE(f.denoiser.process(std::vector<float>(480, 1.0f)).ok());
  EXPECT_TRUE(f.denoiser.non_finite());
  auto ring = make_sample_ring(1000);
  std::vector<float> meter;
  std::atomic<std::uint64_t> over{0};
  f.denoiser.drain_into(meter, ring.producer, over);
  EXPECT_EQ(meter[240], 0.0f);
  float x = 0;
  // 241 pops leave `x` holding the sample at index 240.
  for (int i = 0; i <= 240; ++i) ring.consumer.pop(x);
  EXPECT_EQ(x, 0.0f);
  for (float v : meter) EXPECT_TRUE(std::isfinite(v));
}

TEST(Denoiser, FullRingDropsTheRestAtOnce) {
  // After a stall, what does not fit the ring would only add delay.
  Fixture f;
  ASSERT_TRUE(f.denoiser.process(ramp(480)).ok());
  auto ring = make_sample_ring(100);
  std::vector<float> meter;
  std::atomic<std::uint64_t> over{0};
  f.denoiser.drain_into(meter, ring.producer, over);
  EXPECT_EQ(ring.producer.fill(), 100u);
  // The 101st push fails and ends the drain, so one loss is counted although 380 samples are
  // discarded.
  EXPECT_EQ(over.load(), 1u);
  EXPECT_EQ(f.denoiser.out_ready(), 0u);
  EXPECT_EQ(meter.size(), 101u);  // the sample that did not fit is metered too
  float x = 0;
  // Frees a single slot, so only the first sample of the next hop, 480 * 0.5 = 240, gets in.
  ring.consumer.pop(x);
  ASSERT_TRUE(f.denoiser.process(ramp(480, 480)).ok());
  f.denoiser.drain_into(meter, ring.producer, over);
  ring.consumer.pop(x);
  EXPECT_EQ(x, 0.5f);  // the old ring content first (sample 1)
  // Pops samples 2 to 99, leaving just the new one.
  for (int i = 0; i < 98; ++i) ring.consumer.pop(x);
  ASSERT_TRUE(ring.consumer.pop(x));
  EXPECT_EQ(x, 240.0f) << "then the newest hop, nothing of the dropped rest";
}

TEST(Denoiser, FailingModelRetriesTheSameHopAndBoundsItsBacklog) {
  Fixture f;
  ASSERT_TRUE(f.denoiser.process(ramp(480)).ok());
  f.model->failing = true;
  auto r = f.denoiser.process(ramp(500, 480));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "scripted model failure");
  EXPECT_EQ(f.denoiser.in_acc(), 500u);
  EXPECT_EQ(f.denoiser.out_ready(), 480u);
  // Still 10 + 1 from the one successful call, because a failure does not update the estimate.
  EXPECT_EQ(f.denoiser.lsnr(), 11.0f);

  // Continues the ramp for 96000 more samples, twice the 48000 the backlog may hold, so the older
  // half and the waiting 500 are dropped.
  for (int i = 0; i < 200; ++i) (void)f.denoiser.process(ramp(480, 980.0f + 480.0f * static_cast<float>(i)));
  EXPECT_EQ(f.denoiser.in_acc(), BACKLOG_HOPS * 480);

  // Once the model recovers, the newest input comes out, in order.
  f.model->failing = false;
  // An empty turn is enough to retry the backlog.
  ASSERT_TRUE(f.denoiser.process({}).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 0u);
  // Larger than the output cap, so the ring cannot cut the drain short.
  auto ring = make_sample_ring(BACKLOG_HOPS * 480 + 480);
  std::vector<float> meter;
  std::atomic<std::uint64_t> over{0};
  f.denoiser.drain_into(meter, ring.producer, over);
  ASSERT_EQ(meter.size(), BACKLOG_HOPS * 480);  // the processed output is bounded too
  const float last_input = 980.0f + 480.0f * 200.0f - 1.0f;
  EXPECT_EQ(meter.back(), 0.5f * last_input);
  EXPECT_EQ(meter[meter.size() - 2], 0.5f * (last_input - 1.0f));
}

}  // namespace
}  // namespace calvane::dsp
