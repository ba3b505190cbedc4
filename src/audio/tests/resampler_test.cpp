/*
 * Runs synthetic signals through the resampler and compares the result with the exact value at
 * each output's input position, k times the step. Input goes in sample by sample with append, and
 * run then yields what can be computed so far, so the joined batches must form one unbroken
 * signal. The last test checks the drift rule on its own, from ring fill to step.
 */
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
    // n runs on across the chunks, so f describes one signal however it is cut.
    for (std::size_t k = 0; k < size; ++k) r.append(f(n++));
    // The batch is reused and appended whole after each call, so run must leave only that call's
    // samples in it.
    r.run(batch);
    out.insert(out.end(), batch.begin(), batch.end());
  }
  return out;
}

TEST(Resampler, EqualRatesPassTheSamplesThrough) {
  Resampler r(48000, 48000);
  EXPECT_EQ(r.step(), 1.0f);
  const std::size_t d = r.delay();
  auto x = [](std::size_t n) {
    return std::sin(0.01f * static_cast<float>(n)) + 0.001f * static_cast<float>(n % 7);
  };
  const auto out = feed(r, x, {480, 1, 0, 333, 480});
  // The delay shows as samples held back at the end, not as an offset at the start: out[n] is
  // still x(n).
  ASSERT_EQ(out.size(), 480u + 1 + 333 + 480 - d);
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], x(n)) << n;
}

// n may be fractional, which gives the ideal value between two input samples.
double sine(double f, double rate, double n) { return std::sin(2 * std::numbers::pi * f * n / rate); }

// The largest error against the ideal sine over the settled output.
template <typename F>
double worst_error(const std::vector<float>& out, std::size_t from, F ideal) {
  double worst = 0.0;
  for (std::size_t k = from; k < out.size(); ++k) worst = std::max(worst, std::abs(out[k] - ideal(k)));
  return worst;
}

TEST(Resampler, ConvertsBetweenRatesContinuously) {
  Resampler r(44100, 48000);
  EXPECT_FLOAT_EQ(r.base_step(), 0.91875f);
  const auto out =
      feed(r, [](std::size_t n) { return static_cast<float>(sine(440, 44100, static_cast<double>(n))); },
           {441, 441, 100, 7, 441, 441});
  // The chunks add up to 1871 input samples, and each output advances 0.91875 of one.
  EXPECT_NEAR(static_cast<double>(out.size()), (1871.0 - static_cast<double>(r.delay())) / 0.91875, 2.0);
  // Output k is input position k * step - delay.
  const double step = r.step();
  EXPECT_LT(
      worst_error(out, 40, [&](std::size_t k) { return sine(440, 44100, static_cast<double>(k) * step); }),
      1e-4);
}

TEST(Resampler, TrebleKeepsItsLevelBetweenSamples) {
  // A trimmed step keeps the read position between samples: there a linear
  // interpolation loses several decibels at 15 kHz.
  for (const std::size_t fill : {0u, 2880u, 100000u}) {
    Resampler r(48000, 48000);
    r.correct_drift(fill, 2880.0f);
    const double step = r.step();
    // With a step of 0.995 or 1.005 the read position slips a whole sample every 200 outputs, so
    // 19200 samples cover every fraction many times.
    std::vector<std::size_t> chunks(40, 480);
    std::vector<float> out, batch;
    std::size_t n = 0;
    for (std::size_t size : chunks) {
      for (std::size_t k = 0; k < size; ++k)
        r.append(static_cast<float>(0.5 * sine(15000, 48000, static_cast<double>(n++))));
      r.run(batch);
      out.insert(out.end(), batch.begin(), batch.end());
    }
    EXPECT_LT(
        worst_error(out, 100,
                    [&](std::size_t k) { return 0.5 * sine(15000, 48000, static_cast<double>(k) * step); }),
        0.5 * 0.01)
        << "fill " << fill;
  }
}

TEST(Resampler, StepAboveTwoCarriesTheExcessIntoTheNextCall) {
  Resampler a(96000, 48000), b(96000, 48000);
  a.correct_drift(100000, 0.0f);  // a full ring lifts the step by half a percent
  b.correct_drift(100000, 0.0f);
  ASSERT_GT(a.step(), 2.0f);
  auto x = [](std::size_t n) { return static_cast<float>(sine(1000, 96000, static_cast<double>(n))); };
  // A chunk of one sample is shorter than the step of about 2.01, so the read position can pass
  // the end of the input. The chunks total 3178, the same input as the single large one.
  const auto small = feed(a, x, {1, 2, 1, 5, 3, 100, 0, 2, 64, 3000});
  const auto large = feed(b, x, {3178});
  ASSERT_EQ(small.size(), large.size());
  for (std::size_t k = 0; k < small.size(); ++k) ASSERT_EQ(small[k], large[k]) << k;
  const double step = a.step();
  EXPECT_LT(
      worst_error(small, 40, [&](std::size_t k) { return sine(1000, 96000, static_cast<double>(k) * step); }),
      1e-3);
}

TEST(DriftStep, ProportionalAndClampedToHalfAPercent) {
  const float base = 0.91875f;
  const float prefill = 2880.0f;
  const std::pair<std::size_t, float> cases[] = {{2880, 1.0f},   {3880, 1.002f}, {5380, 1.005f},
                                                 {9000, 1.005f}, {1880, 0.998f}, {0, 0.995f}};
  // The slope is 0.002 per 1000 samples off the prefill: 3880 gives 1.002, and 5380 just reaches
  // the limit. An empty ring would give 0.99424 and is held at 0.995.
  for (auto [fill, factor] : cases)
    EXPECT_NEAR(drift_step(base, fill, prefill), base * factor, 1e-6f) << fill;
}

}  // namespace
}  // namespace calvane::audio
