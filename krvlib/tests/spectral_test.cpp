/*
 * Checks the spectral code against the input itself or values worked out by hand: band layout,
 * windowed analysis and synthesis, normalised features and band gains. Most tests take a ready
 * SpectralState from make_state and drive it with seeded noise or a hand-made spectrum. The state
 * keeps overlap memories and running norms between calls, so a test that compares two paths gives
 * each its own fresh state. The default sizes give 960 / 2 + 1 = 481 bins in 32 bands.
 */
#include "krv/spectral.h"

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.h"

namespace krv {
namespace {

// The minimum band width is fixed at 2 bins, so `bands` * 2 must fit into fft / 2 + 1. Both norm
// states are set up for the feature tests.
SpectralState make_state(std::size_t sr = 48000, std::size_t fft = 960, std::size_t hop = 480,
                         std::size_t bands = 32, std::size_t nb_df = 96) {
  auto s = SpectralState::create(sr, fft, hop, bands, 2);
  // EXPECT, since the ASSERT macros return void and cannot stand in a function with a result.
  EXPECT_TRUE(s.ok()) << s.error().message();
  s->init_erb_norm_state();
  s->init_spec_norm_state(nb_df);
  return std::move(s).value();
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5F, 0.5F);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(ErbWidths, DefaultLayoutIsExact) {
  auto widths = erb_widths(48000, 960, 32, 2);
  ASSERT_TRUE(widths.ok());
  const std::vector<std::size_t> expected = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                             7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  EXPECT_EQ(widths.value(), expected);
}

TEST(ErbWidths, AlwaysCoverEverySpectrumBin) {
  struct Case {
    std::size_t sr, fft, bands, min;
  };
  // The last case leaves almost no slack: 64 / 2 + 1 = 33 bins for 16 bands of at least 2, which
  // take 32.
  for (const Case c :
       {Case{16000, 512, 24, 1}, Case{44100, 1024, 40, 3}, Case{48000, 960, 1, 2}, Case{8000, 64, 16, 2}}) {
    auto widths = erb_widths(c.sr, c.fft, c.bands, c.min);
    ASSERT_TRUE(widths.ok()) << c.sr << "/" << c.fft;
    EXPECT_EQ(widths->size(), c.bands);
    EXPECT_EQ(std::accumulate(widths->begin(), widths->end(), std::size_t{0}), c.fft / 2 + 1);
  }
}

TEST(ErbWidths, RejectsLayoutsThatCannotExist) {
  EXPECT_FALSE(erb_widths(48000, 960, 0, 2).ok());
  // 300 bands of at least 2 bins need more than the 481 bins there are.
  EXPECT_FALSE(erb_widths(48000, 960, 300, 2).ok());
}

TEST(SpectralState, RejectsSizesItCannotProcess) {
  struct Case {
    std::size_t fft, hop, bands;
    const char* message;
  };
  // In turn: 481 * 2 = 962 exceeds 960, a zero hop, an odd transform size, no bands. A null
  // message accepts any error text.
  for (const Case c : {Case{960, 481, 32, "assertion failed: hop_size * 2 <= fft_size"},
                       Case{960, 0, 32, nullptr}, Case{961, 400, 32, nullptr}, Case{960, 480, 0, nullptr}}) {
    auto s = SpectralState::create(48000, c.fft, c.hop, c.bands, 2);
    ASSERT_FALSE(s.ok()) << c.fft << "/" << c.hop << "/" << c.bands;
    if (c.message != nullptr) {
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST(SpectralState, WindowIsPowerComplementary) {
  SpectralState s = make_state();
  auto w = s.window();
  for (std::size_t n = 0; n < 480; ++n) EXPECT_NEAR(w[n] * w[n] + w[n + 480] * w[n + 480], 1.0F, 1e-6F) << n;
  // Fits the Vorbis window sin(pi/2 * sin^2(pi * (n + 0.5) / 960)): at n = 0 the inner square is
  // 2.7e-6, times pi/2 gives 4.2e-6. At 479 and 480 the value is so near 1 that it rounds to 1.0F.
  EXPECT_NEAR(w[0], 4.2e-6F, 0.1e-6F);
  EXPECT_EQ(w[479], 1.0F);
  EXPECT_EQ(w[480], 1.0F);
  EXPECT_EQ(s.window_norm(), 1.0F / 960.0F);
}

// Analysis then synthesis of the unchanged spectrum returns the input delayed by
// fft_size - hop_size samples whenever the overlaps sum the squared window to a
// constant (fft_size / hop_size even); the longer memories take the rotation path.
TEST(SpectralState, AnalysisThenSynthesisReproducesTheInputLate) {
  struct Case {
    std::size_t fft, hop;
  };
  for (const Case c : {Case{960, 480}, Case{1024, 256}, Case{16, 4}, Case{24, 6}}) {
    // Two bands, because a 16-point transform has 9 bins and the default 32 bands of 2 would need
    // 64.
    SpectralState s = make_state(48000, c.fft, c.hop, 2, 2);
    const std::size_t hops = 40;
    const std::vector<float> x = noise(hops * c.hop, 7);
    std::vector<float> y(x.size());
    std::vector<Complex> spectrum(s.freq_bins());
    for (std::size_t t = 0; t < hops; ++t) {
      ASSERT_TRUE(s.analysis({x.data() + t * c.hop, c.hop}, spectrum).ok());
      ASSERT_TRUE(s.synthesis(spectrum, {y.data() + t * c.hop, c.hop}).ok());
    }
    const std::size_t delay = c.fft - c.hop;
    for (std::size_t n = 0; n < y.size(); ++n) {
      // The memories start at zero, so silence comes out until the delay has passed: 768 samples,
      // or three hops, at 1024 / 256.
      const float expected = n < delay ? 0.0F : x[n - delay];
      ASSERT_NEAR(y[n], expected, 2e-6F) << "fft " << c.fft << " sample " << n;
    }
    // The input memory holds the newest fft_size - hop_size samples.
    auto memory = s.input_overlap();
    // Exact equality, because the memory keeps raw samples, oldest first, not windowed ones: at
    // 1024 / 256, memory[0] is x[10240 - 768] = x[9472].
    for (std::size_t j = 0; j < delay; ++j) ASSERT_EQ(memory[j], x[x.size() - delay + j]) << c.fft;
  }
}

TEST(SpectralState, ShortBuffersAreProcessedAsFarAsTheyReach) {
  SpectralState full = make_state();
  SpectralState short_hop = make_state();
  const std::vector<float> x = noise(480, 3);
  std::vector<float> padded(x.begin(), x.begin() + 100);
  padded.resize(480, 0.0F);
  std::vector<Complex> a(481), b(481);
  ASSERT_TRUE(full.analysis(padded, a).ok());
  ASSERT_TRUE(short_hop.analysis({x.data(), 100}, b).ok());
  EXPECT_EQ(a, b);

  std::vector<float> out_full(480), out_short(10);
  ASSERT_TRUE(full.synthesis(a, out_full).ok());
  // The 10 samples are the start of the hop, yet the overlap memory must move on by the whole hop,
  // or the next call would add the wrong tail.
  ASSERT_TRUE(short_hop.synthesis(b, out_short).ok());
  EXPECT_TRUE(std::equal(out_short.begin(), out_short.end(), out_full.begin()));
  EXPECT_TRUE(std::equal(full.output_overlap().begin(), full.output_overlap().end(),
                         short_hop.output_overlap().begin()));
}

TEST(SpectralState, FloatTensorsAreSpectra) {
  // What the networks' tensors hold: interleaved (re, im) floats.
  SpectralState s = make_state();
  std::vector<float> tensor(2 * 481);
  // as_complex gives a view, not a copy, so analysis writes straight into the tensor and bin 7
  // lands at floats 14 and 15.
  ASSERT_TRUE(s.analysis(noise(480, 5), as_complex(std::span<float>(tensor))).ok());
  const std::span<const Complex> bins = as_complex(std::span<const float>(tensor));
  ASSERT_EQ(bins.size(), 481U);
  EXPECT_EQ(bins[7].real(), tensor[14]);
  EXPECT_EQ(bins[7].imag(), tensor[15]);
}

// The spectrum of a real signal is real at DC and Nyquist, so an imaginary part there is dropped
// rather than refused.
TEST(SpectralState, ImaginaryPartsAtDcAndNyquistAreIgnored) {
  SpectralState plain = make_state();
  SpectralState odd = make_state();
  std::vector<Complex> spectrum(481);
  for (std::size_t k = 0; k < spectrum.size(); ++k)
    spectrum[k] = {std::cos(0.1F * static_cast<float>(k)), 0.01F * static_cast<float>(k % 7)};
  spectrum[0] = {0.5F, 0.0F};
  spectrum[480] = {0.25F, 0.0F};
  std::vector<Complex> dirty = spectrum;
  dirty[0] = {0.5F, 3.0F};
  dirty[480] = {0.25F, -2.0F};
  std::vector<float> a(480), b(480);
  // Two hops, since the second also adds the overlap memory left by the first, where a difference
  // could hide.
  for (int hop = 0; hop < 2; ++hop) {
    ASSERT_TRUE(plain.synthesis(spectrum, a).ok());
    ASSERT_TRUE(odd.synthesis(dirty, b).ok());
    EXPECT_EQ(a, b);
  }
}

TEST(SpectralState, WronglySizedSpectraAreErrors) {
  SpectralState s = make_state();
  std::vector<float> hop(480);
  std::vector<Complex> small(480);
  auto forward = s.analysis(hop, small);
  ASSERT_FALSE(forward.ok());
  EXPECT_EQ(forward.error().message(), "FFT forward failed");
  auto inverse = s.synthesis(small, hop);
  ASSERT_FALSE(inverse.ok());
  EXPECT_EQ(inverse.error().message().rfind("Error during fft_inverse: ", 0), 0U);
  std::vector<Complex> features(96);
  // 50 bins are fewer than the 96 features need; the 400 below are fewer than the 481 the bands
  // cover.
  EXPECT_FALSE(s.feat_spec(std::span<const Complex>(small).first(50), 0.99F, features).ok());
  std::vector<float> erb(32);
  EXPECT_FALSE(s.feat_erb(std::span<const Complex>(small).first(400), 0.99F, erb).ok());
}

TEST(SpectralState, NormStatesStartAsRamps) {
  SpectralState s = make_state();
  auto erb = s.erb_norm_state();
  ASSERT_EQ(erb.size(), 32U);
  EXPECT_EQ(erb[0], -60.0F);
  EXPECT_NEAR(erb[1], -60.97F, 0.01F);
  EXPECT_NEAR(erb[31], -90.0F, 1e-4F);
  auto spec = s.spec_norm_state();
  ASSERT_EQ(spec.size(), 96U);
  EXPECT_EQ(spec[0], 0.001F);
  EXPECT_NEAR(spec[95], 0.0001F, 1e-9F);
}

TEST(SpectralState, ErbFeaturesOfSilenceOnTheFirstCall) {
  SpectralState s = make_state();
  const std::vector<Complex> zeros(481);
  std::vector<float> out(32);
  // Zero power counts as -100 dB. Band 0: -60 * 0.99 - 100 * 0.01 = -60.4, then (-100 + 60.4) / 40
  // = -0.99. Band 31: -89.1 - 1 = -90.1, then -9.9 / 40 = -0.2475. The feature is measured from
  // the state this frame has already updated.
  ASSERT_TRUE(s.feat_erb(zeros, 0.99F, out).ok());
  EXPECT_NEAR(s.erb_norm_state()[0], -60.4F, 1e-4F);
  EXPECT_NEAR(out[0], -0.99F, 1e-5F);
  EXPECT_NEAR(s.erb_norm_state()[31], -90.1F, 1e-4F);
  EXPECT_NEAR(out[31], -0.2475F, 1e-5F);
}

TEST(SpectralState, ErbFeaturesAreBandMeanPowerInDb) {
  SpectralState s = make_state();
  std::vector<Complex> spectrum(481);
  spectrum[0] = {3.0F, 4.0F};    // band 0 = bins 0 and 1: mean power 12.5
  spectrum[480] = {1.0F, 0.0F};  // band 31 = 67 bins
  std::vector<float> out(32);
  ASSERT_TRUE(s.feat_erb(spectrum, 0.0F, out).ok());  // alpha 0: the state is this frame, the feature 0
  EXPECT_NEAR(s.erb_norm_state()[0], 10.0F * std::log10(12.5F), 1e-5F);
  // A power of 1 spread over 67 bins has the mean 1 / 67, about -18.3 dB; a sum would give 0 dB.
  EXPECT_NEAR(s.erb_norm_state()[31], 10.0F * std::log10(1.0F / 67.0F), 1e-4F);
  EXPECT_EQ(out[0], 0.0F);
}

TEST(SpectralState, ComplexFeaturesDivideByTheUpdatedState) {
  SpectralState s = make_state();
  std::vector<Complex> spectrum(481, Complex{1.0F, 1.0F});
  spectrum[0] = {3.0F, 4.0F};
  std::vector<Complex> out(96);
  ASSERT_TRUE(s.feat_spec(spectrum, 0.99F, out).ok());
  // The state follows the magnitude |3 + 4i| = 5, not the power 25: 0.00099 + 0.05 = 0.05099. Its
  // root, 0.2258, gives about 13.29 and 17.71; the old state would give 94.9 for the real part.
  const float state = 0.001F * 0.99F + 5.0F * 0.01F;
  EXPECT_NEAR(s.spec_norm_state()[0], state, 1e-6F * state);
  EXPECT_NEAR(out[0].real(), 3.0F / std::sqrt(state), 1e-4F);
  EXPECT_NEAR(out[0].imag(), 4.0F / std::sqrt(state), 1e-4F);
}

TEST(BandGains, EachBandGetsItsOwnGain) {
  auto widths = erb_widths(48000, 960, 32, 2).value();
  std::vector<Complex> spectrum(481, Complex{1.0F, -2.0F});
  std::vector<float> gains(32, 1.0F);
  gains[0] = 0.5F;
  // Thirteen bands of 2 bins come before band 13, so its 5 bins are 26 to 30; band 31 starts at
  // 481 - 67 = 414.
  gains[13] = 0.0F;
  gains[31] = 3.0F;
  ASSERT_TRUE(apply_band_gains(spectrum, gains, widths).ok());
  for (std::size_t k = 0; k < 481; ++k) {
    Complex expected{1.0F, -2.0F};
    if (k <= 1) expected = {0.5F, -1.0F};
    if (k >= 26 && k <= 30) expected = {0.0F, 0.0F};
    if (k >= 414) expected = {3.0F, -6.0F};  // the last band reaches the Nyquist bin
    EXPECT_EQ(spectrum[k], expected) << k;
  }
}

TEST(BandGains, ALayoutBeyondTheSpectrumChangesNothing) {
  auto widths = erb_widths(48000, 960, 32, 2).value();
  std::vector<Complex> spectrum(300, Complex{1.0F, 1.0F});
  std::vector<float> gains(32, 0.0F);
  // The widths need 481 bins and 300 are there. The size check has to precede the first write, as
  // a gain of 0 would show.
  EXPECT_FALSE(apply_band_gains(spectrum, gains, widths).ok());
  for (const Complex& z : spectrum) ASSERT_EQ(z, Complex(1.0F, 1.0F));
  // Fewer gains than bands: only the bands with a gain change.
  std::vector<Complex> full(481, Complex{1.0F, 1.0F});
  ASSERT_TRUE(apply_band_gains(full, std::span<const float>(gains).first(1), widths).ok());
  EXPECT_EQ(full[1], Complex(0.0F, 0.0F));
  EXPECT_EQ(full[2], Complex(1.0F, 1.0F));
}

TEST(SpectralState, PerHopWorkAllocatesNothing) {
  SpectralState s = make_state();
  const std::vector<float> x = noise(480, 11);
  std::vector<float> y(480), erb(32);
  std::vector<Complex> spectrum(481), features(96);
  const std::vector<float> gains(32, 0.7F);
  // Read after the buffers exist and with no warm-up hop, so even the first hop must not allocate.
  const long before = krv::testing::allocation_count();
  for (int hop = 0; hop < 5; ++hop) {
    ASSERT_TRUE(s.analysis(x, spectrum).ok());
    ASSERT_TRUE(s.feat_erb(spectrum, 0.99F, erb).ok());
    ASSERT_TRUE(s.feat_spec(spectrum, 0.99F, features).ok());
    ASSERT_TRUE(apply_band_gains(spectrum, gains, s.erb_widths()).ok());
    ASSERT_TRUE(s.synthesis(spectrum, y).ok());
  }
  EXPECT_EQ(krv::testing::allocation_count(), before);
}

}  // namespace
}  // namespace krv
