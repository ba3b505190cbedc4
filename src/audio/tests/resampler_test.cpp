#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace calvane::audio {
namespace {

// Feeds `total` samples of f(n) in chunks of the given sizes, collecting the output.
template <typename F>
std::vector<float> feed(Resampler& r, F f, std::initializer_list<std::size_t> chunks) {
  std::vector<float> out, batch;
  std::size_t n = 0;
  for (std::size_t size : chunks) {
    for (std::size_t k = 0; k < size; ++k) r.append(f(n++));
    r.run(batch);
    out.insert(out.end(), batch.begin(), batch.end());
  }
  return out;
}

TEST(Resampler, EqualRatesDelayByOneSample) {
  Resampler r(48000, 48000);
  EXPECT_EQ(r.step(), 1.0f);
  auto x = [](std::size_t n) { return std::sin(0.01f * static_cast<float>(n)) + 0.001f * static_cast<float>(n % 7); };
  const auto out = feed(r, x, {480, 1, 0, 333, 480});
  ASSERT_EQ(out.size(), 480u + 1 + 333 + 480 - 1);
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], x(n)) << n;
  EXPECT_EQ(r.pending(), 1u);
}

TEST(Resampler, ConvertsBetweenRatesContinuously) {
  Resampler r(44100, 48000);
  EXPECT_FLOAT_EQ(r.base_step(), 0.91875f);
  const double f = 440.0;
  auto x = [&](std::size_t n) {
    return static_cast<float>(std::sin(2 * std::numbers::pi * f * static_cast<double>(n) / 44100.0));
  };
  const auto out = feed(r, x, {441, 441, 100, 7, 441, 441});
  // 1871 input samples last 1870 input periods: about 2035 output samples.
  EXPECT_NEAR(static_cast<double>(out.size()), 1870.0 / 0.91875, 2.0);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double t = static_cast<double>(k) / 48000.0;
    ASSERT_NEAR(out[k], std::sin(2 * std::numbers::pi * f * t), 2e-3) << k;
  }
}

TEST(Resampler, StepAboveTwoCarriesTheExcessIntoTheNextCall) {
  Resampler r(96000, 48000);
  r.correct_drift(100000, 0.0f);  // a full ring lifts the step by half a percent
  const float step = r.step();
  ASSERT_GT(step, 2.0f);
  // On a ramp, linear interpolation is exact: each output is its read position.
  auto ramp = [](std::size_t n) { return static_cast<float>(n); };
  const auto out = feed(r, ramp, {1, 2, 1, 5, 3, 100, 0, 2, 64});
  ASSERT_FALSE(out.empty());
  for (std::size_t k = 0; k < out.size(); ++k)
    ASSERT_NEAR(out[k], static_cast<float>(k) * step, 1e-3f * static_cast<float>(k + 1)) << k;
}

TEST(DriftStep, ProportionalAndClampedToHalfAPercent) {
  const float base = 0.91875f;
  const float prefill = 2880.0f;
  const std::pair<std::size_t, float> cases[] = {
      {2880, 1.0f}, {3880, 1.002f}, {5380, 1.005f}, {9000, 1.005f}, {1880, 0.998f}, {0, 0.995f}};
  for (auto [fill, factor] : cases)
    EXPECT_NEAR(drift_step(base, fill, prefill), base * factor, 1e-6f) << fill;
}

}  // namespace
}  // namespace calvane::audio
