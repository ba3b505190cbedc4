// The denoiser over the real built-in model, as the engine meets it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "dsp/builtin_model.h"
#include "dsp/denoiser.h"

namespace calvane::dsp {
namespace {

// A 440 Hz tone at 0.2 plus a 2900 Hz tone at 0.05, sampled at 48 kHz, so the sum stays within
// ±0.25.
std::vector<float> tones(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440.0 * t) + 0.05 * std::sin(2 * M_PI * 2900.0 * t));
  }
  return x;
}

TEST(BuiltinDenoiser, ReadyLineAndSteadyStateWithoutAllocation) {
  std::vector<std::string> lines;
  auto made = Denoiser::create([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(made.ok()) << made.error().chain();
  Denoiser d = std::move(made).value();
  EXPECT_EQ(lines, (std::vector<std::string>{"[denoiser] KVN3 ready: hop=480 fft=960 sr=48000 lookahead=2"}));

  // Turns of 441 samples (a typical device block) so hops straddle turns.
  const auto input = tones(441 * 400);
  std::vector<float> out;
  // 441 new samples complete at most one hop of 480, so this leaves room to spare and the test's
  // own vector need not grow while allocations are counted; clear() keeps the capacity.
  out.reserve(4 * 480);
  auto turn = [&](std::size_t i) {
    ASSERT_TRUE(d.process(std::span(input).subspan(i * 441, 441)).ok());
    d.take_ready(out);
    out.clear();
  };
  // Warm-up, where allocating is still allowed: 20 turns are 8820 samples, 18 whole hops with 180
  // left over.
  for (std::size_t i = 0; i < 20; ++i) turn(i);
  const long before = krv::testing::allocation_count();
  for (std::size_t i = 20; i < 400; ++i) turn(i);
  EXPECT_EQ(krv::testing::allocation_count() - before, 0);
  EXPECT_FALSE(d.non_finite());
  // 400 turns are 176400 samples, 367 whole hops with 240 still waiting.
  EXPECT_LT(d.in_acc(), 480U);
}

TEST(BuiltinDenoiser, ArchiveWithoutNetworksFails) {
  auto archive = krv::ModelArchive::embedded().value();
  // One network is emptied and the rest left as embedded, so the failure comes from that piece
  // alone.
  archive.df_decoder_onnx = {};
  EXPECT_FALSE(make_model(std::move(archive), application_tuning()).ok());
}

}  // namespace
}  // namespace calvane::dsp
