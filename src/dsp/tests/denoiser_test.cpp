/*
 * Drives the denoiser with a scripted model, so hop counting, output order and failures can be
 * checked with exact numbers. Samples pushed through process() wait in in_acc() until 480 make a
 * hop; processed hops wait in out_ready() until take_ready() collects them. The tests switch the
 * model's faults on through a pointer they keep after handing the model over.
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

// Member order matters: `lines` must exist before the denoiser, whose creation already logs into
// it, and `model` must copy the raw pointer before `m` is moved away. The pointer does not own the
// model. The callback captures `this`, so a Fixture has to stay where it was built.
struct Fixture {
  explicit Fixture(std::unique_ptr<ScriptedModel> m = std::make_unique<ScriptedModel>())
      : model(m.get()),
        denoiser(Denoiser::with_model(std::move(m), [this](std::string_view l) { lines.emplace_back(l); })) {}
  std::vector<std::string> lines;
  ScriptedModel* model;
  Denoiser denoiser;
};

// Passing the stream position as `start` makes a sample's value its index, which lets a lost or
// swapped sample show.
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
  // 1000 samples are two hops and 40 left over; the 960 processed ones join the 480 not yet taken.
  ASSERT_TRUE(f.denoiser.process(ramp(1000, 480)).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 40u);
  EXPECT_EQ(f.denoiser.out_ready(), 1440u);
  EXPECT_EQ(f.denoiser.lsnr(), 13.0f);

  // The stream keeps its order: the model halves the ramp.
  std::vector<float> out;
  f.denoiser.take_ready(out);
  ASSERT_EQ(out.size(), 1440u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5f * static_cast<float>(i));
  EXPECT_EQ(f.denoiser.out_ready(), 0u);
}

TEST(Denoiser, NonFiniteOutputIsFlaggedAndCollectedAsZero) {
  auto m = std::make_unique<ScriptedModel>();
  m->nan_hops = {0};
  Fixture f(std::move(m));
  ASSERT_TRUE(f.denoiser.process(std::vector<float>(480, 1.0f)).ok());
  EXPECT_TRUE(f.denoiser.non_finite());
  std::vector<float> out;
  f.denoiser.take_ready(out);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[240], 0.0f);
  for (float v : out) EXPECT_TRUE(std::isfinite(v));
}

TEST(Denoiser, FailingModelRetriesTheSameHopAndBoundsItsBacklog) {
  Fixture f;
  ASSERT_TRUE(f.denoiser.process(ramp(480)).ok());
  f.model->failing = true;
  auto r = f.denoiser.process(ramp(500, 480));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "scripted model failure");
  // The failed hop was not consumed: all 500 samples still wait, and the output and lsnr stay as
  // the first hop left them.
  EXPECT_EQ(f.denoiser.in_acc(), 500u);
  EXPECT_EQ(f.denoiser.out_ready(), 480u);
  EXPECT_EQ(f.denoiser.lsnr(), 11.0f);

  // The ramps continue at 480 + 500 = 980. Each call is expected to fail, so its result is
  // dropped.
  for (int i = 0; i < 200; ++i) (void)f.denoiser.process(ramp(480, 980.0f + 480.0f * static_cast<float>(i)));
  EXPECT_EQ(f.denoiser.in_acc(), BACKLOG_HOPS * 480);

  // Once the model recovers, the newest input comes out, in order.
  f.model->failing = false;
  // An empty call is enough to work off the backlog, which is a whole number of hops.
  ASSERT_TRUE(f.denoiser.process({}).ok());
  EXPECT_EQ(f.denoiser.in_acc(), 0u);
  std::vector<float> out;
  f.denoiser.take_ready(out);
  ASSERT_EQ(out.size(), BACKLOG_HOPS * 480);  // the processed output is bounded too
  // The last sample pushed is 96979, so the last one out is 48489.5, which a float holds exactly.
  const float last_input = 980.0f + 480.0f * 200.0f - 1.0f;
  EXPECT_EQ(out.back(), 0.5f * last_input);
  EXPECT_EQ(out[out.size() - 2], 0.5f * (last_input - 1.0f));
}

}  // namespace
}  // namespace calvane::dsp
