/*
 * Runs DfModel hop by hop and compares its output with a reference computed in the test. Most
 * tests take fixture networks with known outputs: fixture_archive puts them together, make builds
 * the model, run feeds it whole frames, and expected applies a per-bin function to the spectrum
 * two hops back. The encoder fixture chosen sets the local SNR and thereby which stages run. Other
 * tests use the built-in archive for allocations, separate state and narrow weights, or check the
 * attenuation and post-filter functions directly. DfModelInspector opens private members to the
 * checks.
 */
#include "krv/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "archive_builder.h"
#include "log_capture.h"

namespace krv {

// The model's queues and counters, which only its tests read.
struct DfModelInspector {
  static std::size_t skip_count(const DfModel& m) { return m.skip_count_; }
  static std::size_t spectral_states(const DfModel& m) { return m.states_.size(); }
  static std::size_t history_len(const DfModel& m) { return m.history_.len(); }
  static std::size_t aligned_len(const DfModel& m) { return m.aligned_.len(); }
  // Rows of the ERB decoder's gains (1 when reduced across channels).
  static std::size_t gain_rows(const DfModel& m) { return m.gain_rows_; }
  // Elements of one frame of encoder input i.
  static std::size_t encoder_input_size(const DfModel& m, std::size_t i) {
    return m.encoder_->network().inputs().at(i).size();
  }
};

namespace {

using testing::LogCapture;
// 10 ms at 48 kHz, half of the 960-sample window that expected() uses.
constexpr std::size_t HOP = 480;
// A real transform of 960 samples has 960 / 2 + 1 = 481 bins, 50 Hz apart.
constexpr std::size_t BINS = 481;

// KRV_MODEL_FIXTURES must be defined by the build as a string literal. A file that does not open
// is recorded as a failure and gives an empty vector; ASSERT cannot be used here because the
// function returns a value.
std::vector<unsigned char> fixture_network(const std::string& name) {
  std::ifstream in(std::string(KRV_MODEL_FIXTURES) + "/" + name + ".onnx", std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fixture networks have 4 channels per convolution instead of 64;
// `korvalin` adds lines to that section.
IniDocument fixture_config(const std::string& korvalin = "") {
  std::string config = testing::fixture_config();
  // 12 is the length of the text being replaced. The extra lines go directly below conv_ch and so
  // stay in its section. If the fixture no longer held that exact text, find would give npos and
  // replace would throw.
  config.replace(config.find("conv_ch = 64"), 12, "conv_ch = 4\n" + korvalin);
  return IniDocument::parse(config).value();
}

// An empty erb name leaves that member empty, which is how ErrorsAreReturned makes an archive
// without an ERB decoder.
ModelArchive fixture_archive(const std::string& enc, const std::string& erb = "erb_half",
                             const std::string& df = "df_target") {
  ModelArchive a;
  a.config = fixture_config();
  a.encoder_onnx = fixture_network(enc);
  if (!erb.empty()) a.erb_decoder_onnx = fixture_network(erb);
  a.df_decoder_onnx = fixture_network(df);
  return a;
}

DfModel make(ModelArchive archive, ModelTuning tuning = {}) {
  auto m = DfModel::create(std::move(archive), tuning);
  // Records the error chain before value() is asked for a model that a failed create does not
  // have.
  if (!m) ADD_FAILURE() << m.error().chain();
  return std::move(m).value();
}

// Speech-band tones over a little noise, different in every hop and channel.
std::vector<float> signal_hops(std::size_t hops, std::size_t channels = 1, float level = 0.1F) {
  // Samples lie hop by hop, and within a hop channel by channel, the layout process takes. With
  // two channels, hop 1 of channel 1 starts at (1 * 2 + 1) * 480 = 1440.
  std::vector<float> x(hops * channels * HOP);
  // A fixed seed makes every call give the same samples, so separate runs can be compared exactly.
  unsigned seed = 12345;
  for (std::size_t h = 0; h < hops; ++h) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t n = 0; n < HOP; ++n) {
        // Time runs on across hops, so the tones have no jumps at hop borders.
        const double t = static_cast<double>(h * HOP + n) / 48000.0;
        seed = seed * 1664525U + 1013904223U;
        // The top 24 bits of the seed give a value in [0, 1), which becomes noise in [-0.1, 0.1).
        // With the tones at 1 and 0.5, a sample stays within 1.6 times the level, or 0.16 by
        // default, well below the clipping warning.
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
        x[(h * channels + c) * HOP + n] =
            level * static_cast<float>(std::sin(2 * M_PI * (220.0 + 110.0 * static_cast<double>(c)) * t) +
                                       0.5 * std::sin(2 * M_PI * 3100.0 * t) + noise);
      }
    }
  }
  return x;
}

// Feeds one frame of all channels at a time and, if asked, collects the local SNR each hop
// returns. A failed hop is recorded and the loop goes on; samples beyond the last whole frame are
// not processed and stay 0 in the output.
std::vector<float> run(DfModel& m, const std::vector<float>& input, std::vector<float>* lsnrs = nullptr) {
  const std::size_t frame = m.channels() * HOP;
  std::vector<float> out(input.size());
  for (std::size_t i = 0; i + frame <= input.size(); i += frame) {
    auto r = m.process(std::span(input).subspan(i, frame), std::span(out).subspan(i, frame));
    EXPECT_TRUE(r.ok()) << r.error().chain();
    if (lsnrs && r) lsnrs->push_back(*r);
  }
  return out;
}

// An independent mono pipeline: analysis, the target frame two hops back with
// `bin(k, X)` applied to every bin, synthesis.
std::vector<float> expected(const std::vector<float>& input,
                            const std::function<Complex(std::size_t, Complex)>& bin) {
  // Analysis and synthesis each get a state of their own. The input must be a whole number of
  // hops, since every step takes a full span of 480 samples.
  auto a = SpectralState::create(48000, 960, HOP, 32, 2).value();
  auto s = SpectralState::create(48000, 960, HOP, 32, 2).value();
  std::vector<std::vector<Complex>> frames;
  std::vector<float> out(input.size());
  for (std::size_t h = 0; h * HOP < input.size(); ++h) {
    frames.emplace_back(BINS);
    EXPECT_TRUE(a.analysis(std::span(input).subspan(h * HOP, HOP), frames.back()).ok());
    std::vector<Complex> y(BINS);
    // The first two hops have no target frame yet, so y stays zero. Synthesis still runs on it,
    // which keeps its state in step with the model's.
    if (h >= 2)
      for (std::size_t k = 0; k < BINS; ++k) y[k] = bin(k, frames[h - 2][k]);
    EXPECT_TRUE(s.synthesis(y, std::span(out).subspan(h * HOP, HOP)).ok());
  }
  return out;
}

// Reports one failure with the worst sample instead of one per sample. The size check comes first
// because the loop indexes both vectors; it leaves this helper only, not the calling test. The
// bound is inclusive, so callers can pass 0.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol = 2e-6F) {
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= worst)) {
      worst = std::fabs(got[i] - want[i]);
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << "at sample " << at << ": " << got[at] << " vs " << want[at];
}

TEST(DfModel, BuiltInArchiveWithTheApplicationTuning) {
  auto m = make(ModelArchive::embedded().value());
  EXPECT_FALSE(m.attenuation_factor().has_value());
  EXPECT_EQ(DfModelInspector::history_len(m), 5U);
  EXPECT_EQ(DfModelInspector::aligned_len(m), 7U);
  EXPECT_EQ(DfModelInspector::spectral_states(m), 1U);
  EXPECT_EQ(m.params().hop_size, HOP);

  // The hop path allocates nothing once the model exists, records included.
  const auto input = signal_hops(300);
  std::vector<float> out(HOP);
  // Warm-up hops, left out of the count that starts after them.
  for (std::size_t h = 0; h < 20; ++h)
    ASSERT_TRUE(m.process(std::span(input).subspan(h * HOP, HOP), out).ok());
  const long before = testing::allocation_count();
  // Results are gathered in a flag so that no test assertion runs inside the counted stretch. The
  // count covers all threads, and it is read again before the first EXPECT.
  bool ok = true;
  for (std::size_t h = 20; h < 300; ++h)
    ok = ok && m.process(std::span(input).subspan(h * HOP, HOP), out).ok();
  const long allocated = testing::allocation_count() - before;
  EXPECT_TRUE(ok);
  EXPECT_EQ(allocated, 0);
}

// A second model from the same archive shares the loaded networks but never
// their state: run side by side, both give what a lone model gives.
TEST(DfModel, ModelsFromOneArchiveKeepTheirOwnState) {
  const auto input = signal_hops(60);
  auto lone = make(ModelArchive::embedded().value());
  const auto want = run(lone, input);
  auto a = make(ModelArchive::embedded().value());
  auto b = make(ModelArchive::embedded().value());
  std::vector<float> got_a(input.size()), got_b(input.size());
  // The two models take turns on every hop, so state shared between them would advance twice per
  // hop and pull both outputs away from the lone run. The tolerance is 0.
  for (std::size_t i = 0; i < input.size(); i += HOP) {
    const auto in = std::span(input).subspan(i, HOP);
    ASSERT_TRUE(a.process(in, std::span(got_a).subspan(i, HOP)).ok());
    ASSERT_TRUE(b.process(in, std::span(got_b).subspan(i, HOP)).ok());
  }
  expect_near_all(got_a, want, 0.0F);
  expect_near_all(got_b, want, 0.0F);
}

// Narrower weights move the output by far less than anything audible: the
// difference from float32 stays 60 dB below the input for half precision (the
// built-in model: about 98) and 35 dB below it for 8-bit weights (about 49).
// Measured against the input, not the output: the model may fade this steady
// tone out entirely, and near a stage threshold a tiny change moves the fade
// by a hop, which against an output of nothing is an infinite difference.
TEST(DfModel, NarrowWeightsStayCloseToFloat) {
  const auto input = signal_hops(300);
  auto full = make(ModelArchive::embedded().value());
  const auto want = run(full, input);
  double input_energy = 0;
  for (float v : input) input_energy += double(v) * v;
  // The second value is the least distance in dB: 60 allows an error energy of a millionth of the
  // input's, 35 about 1/3162.
  const std::pair<onnx::WeightFormat, double> cases[] = {{onnx::WeightFormat::Half, 60.0},
                                                         {onnx::WeightFormat::Int8, 35.0}};
  for (const auto& [format, min_db] : cases) {
    ModelTuning tuning;
    tuning.weight_format = format;
    auto narrow = make(ModelArchive::embedded().value(), tuning);
    const auto got = run(narrow, input);
    double error = 0;
    for (std::size_t i = 0; i < want.size(); ++i) error += double(got[i] - want[i]) * (got[i] - want[i]);
    // The floor of 1e-30 keeps the ratio finite when the narrow model gives the very same samples.
    const double below = 10 * std::log10(input_energy / std::max(error, 1e-30));
    ::testing::Test::RecordProperty("db_below_input_format_" + std::to_string(static_cast<int>(format)),
                                    std::to_string(below));
    EXPECT_GT(below, min_db) << "format " << static_cast<int>(format);
  }
}

TEST(DfModel, AttenuationFactorFromTheLimit) {
  struct Case {
    float db;
    std::optional<float> factor;
    spdlog::level::level_enum level;
    std::string record;
  };
  // The sign is dropped and the factor is 10^(-dB/20): 20 dB gives 0.1, and -6 gives 0.50119 like
  // 6. From 100 dB on there is no limit and no record. At 0.005 dB the result is exactly 1 with a
  // warning, where the formula would give 0.99942, outside the tolerance used below.
  const std::vector<Case> cases = {
      {100.0F, std::nullopt, spdlog::level::off, ""},
      {-100.0F, std::nullopt, spdlog::level::off, ""},
      {99.9F, 1.0116e-5F, spdlog::level::info, "Running with an attenuation limit of 99.9 dB"},
      {20.0F, 0.1F, spdlog::level::info, "Running with an attenuation limit of 20 dB"},
      {-6.0F, 0.50119F, spdlog::level::info, "Running with an attenuation limit of 6 dB"},
      {0.01F, 0.99885F, spdlog::level::info, "Running with an attenuation limit of 0.01 dB"},
      {0.005F, 1.0F, spdlog::level::warn,
       "Attenuation limit too strong. No noise reduction will be performed"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto f = attenuation_factor_for(c.db);
    ASSERT_EQ(f.has_value(), c.factor.has_value()) << c.db;
    if (f) {
      // The tolerance is relative, a ten-thousandth of the expected factor; a fixed one would let
      // nearly anything pass for 1.0116e-5.
      EXPECT_NEAR(*f, *c.factor, *c.factor * 1e-4F) << c.db;
    }
    const auto records = log.records();
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << c.db;
    } else {
      EXPECT_EQ(records, (std::vector<testing::Record>{{c.level, c.record}})) << c.db;
    }
  }
}

// The stage table with inclusive bounds, over the fixture networks: ERB gains
// 0.5 in every band, deep-filter coefficients that pick the target frame.
TEST(DfModel, StagesFollowTheLocalSnr) {
  const auto half = [](std::size_t, Complex x) { return x * 0.5F; };
  // Below bin 96 the deep filter's output replaces the gained spectrum, and its coefficients
  // return the target frame unscaled. The bins above keep the ERB gain of 0.5.
  const auto deep_filtered = [](std::size_t k, Complex x) { return k < 96 ? x : x * 0.5F; };
  const auto silenced = [](std::size_t, Complex) { return Complex{}; };
  const auto unchanged = [](std::size_t, Complex x) { return x; };
  struct Case {
    std::string encoder;
    std::function<Complex(std::size_t, Complex)> bin;
    std::string trace;
  };
  // The encoders at -10, 20 and 30 dB sit on the bounds and still belong to the stage range they
  // close. Below -10 the output is silence, above 20 only the gains apply, above 30 the frame
  // passes unchanged. NaN is neither below nor above a bound, so it ends up with both stages.
  const std::vector<Case> cases = {
      {"enc_lsnr_m20", silenced, "lsnr -20.0 dB. Applying stage 1: false and stage 2: false."},
      {"enc_lsnr_m10", deep_filtered, "lsnr -10.0 dB. Applying stage 1: true and stage 2: true."},
      {"enc_lsnr_p0", deep_filtered, "lsnr   0.0 dB. Applying stage 1: true and stage 2: true."},
      {"enc_lsnr_p20", deep_filtered, "lsnr  20.0 dB. Applying stage 1: true and stage 2: true."},
      {"enc_lsnr_p25", half, "lsnr  25.0 dB. Applying stage 1: true and stage 2: false."},
      {"enc_lsnr_p30", half, "lsnr  30.0 dB. Applying stage 1: true and stage 2: false."},
      {"enc_lsnr_p35", unchanged, "lsnr  35.0 dB. Applying stage 1: false and stage 2: false."},
      {"enc_lsnr_nan", deep_filtered, "lsnr   nan dB. Applying stage 1: true and stage 2: true."},
  };
  const auto input = signal_hops(12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    LogCapture log;
    auto m = make(fixture_archive(c.encoder));
    const auto out = run(m, input);
    expect_near_all(out, expected(input, c.bin));
    const auto traces = log.texts(spdlog::level::trace);
    // One trace per hop, from the very first, though the first two hops have no target frame to
    // put out.
    ASSERT_EQ(traces.size(), 12U);
    EXPECT_EQ(traces.back(), "Enhancing frame with " + c.trace);
  }
}

// The bounds are the archive's: an encoder at 0 dB against moved bounds.
TEST(DfModel, StageBoundsComeFromTheArchive) {
  const auto input = signal_hops(12);
  struct Case {
    std::string bounds;
    std::function<Complex(std::size_t, Complex)> bin;
  };
  // With the fixture's own bounds, 0 dB runs both stages. Raising the minimum to 5 silences it,
  // and lowering the deep-filter bound to -5 leaves the gains alone. Lowering the ERB bound to -5
  // turns off both stages, although 0 dB is still within the deep-filter bound.
  const std::vector<Case> cases = {
      {"min_lsnr_db = 5", [](std::size_t, Complex) { return Complex{}; }},
      {"max_lsnr_df_db = -5", [](std::size_t, Complex x) { return x * 0.5F; }},
      {"max_lsnr_erb_db = -5", [](std::size_t, Complex x) { return x; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds);
    auto archive = fixture_archive("enc_lsnr_p0");
    archive.config = fixture_config(c.bounds);
    auto m = make(std::move(archive));
    expect_near_all(run(m, input), expected(input, c.bin));
  }
}

TEST(DfModel, AttenuationLimitAndPostFilter) {
  const auto input = signal_hops(12);
  {
    SCOPED_TRACE("20 dB limit over zero gains: a tenth of the noisy target frame");
    ModelTuning t;
    t.attenuation_limit_db = 20.0F;
    auto m = make(fixture_archive("enc_lsnr_m20"), t);
    // This encoder alone would give silence, so what remains is the share of the noisy frame that
    // the limit keeps.
    expect_near_all(run(m, input), expected(input, [](std::size_t, Complex x) { return x * 0.1F; }));
  }
  {
    SCOPED_TRACE("a limit too small to matter passes the input through undelayed");
    ModelTuning t;
    t.attenuation_limit_db = 0.005F;
    auto m = make(fixture_archive("enc_lsnr_m20"), t);
    std::vector<float> lsnrs;
    EXPECT_EQ(run(m, input, &lsnrs), input);
    // The encoder would report -20 dB; the constant 35 shows that its result is not used on this
    // path.
    EXPECT_EQ(lsnrs, std::vector<float>(12, 35.0F));
  }
  {
    SCOPED_TRACE("the post-filter scales half-gained bins by 0.9808, all but the last");
    ModelTuning t;
    t.post_filter_enabled = true;
    // At 25 dB only the gains run, so each bin enters the post-filter at exactly half its noisy
    // value. Since 481 = 4 * 120 + 1, bin 480 is the one outside the groups of four.
    auto m = make(fixture_archive("enc_lsnr_p25"), t);
    expect_near_all(
        run(m, input),
        expected(input, [](std::size_t k, Complex x) { return x * (k < 480 ? 0.5F * 0.980785F : 0.5F); }),
        5e-6F);
  }
  {
    SCOPED_TRACE("a disabled post-filter does nothing whatever its strength");
    ModelTuning t;
    t.post_filter_strength = 5.0F;
    auto m = make(fixture_archive("enc_lsnr_p25"), t);
    expect_near_all(run(m, input), expected(input, [](std::size_t, Complex x) { return x * 0.5F; }));
  }
}

TEST(DfModel, PostFilterFactors) {
  for (auto [g, factor] : {std::pair{1.0F, 1.0F}, {0.5F, 0.9808F}, {0.1F, 0.5613F}, {0.0F, 0.0F}}) {
    // 0.6 - 0.8i has magnitude 1, so the magnitude after the filter is the gain times the factor,
    // 0.5 * 0.9808 = 0.4904 for instance. Five bins make one group of four and one left over. A
    // gain of 0 must give 0, not NaN.
    std::vector<Complex> noisy(5, Complex(0.6F, -0.8F));
    std::vector<Complex> enhanced(5, noisy[0] * g);
    post_filter(noisy, enhanced, 0.02F);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(std::abs(enhanced[k]), g * factor, 1e-4F) << g;
    EXPECT_EQ(enhanced[4], noisy[0] * g) << "a bin outside the groups of four is left alone";
  }
}

TEST(DfModel, SilenceExitOnTheFourthQuietHopWithoutGains) {
  const auto quiet = std::vector<float>(HOP, 1e-4F);  // mean square 1e-8
  const auto loud = signal_hops(1);
  std::vector<float> out(HOP, 7.0F);
  // At 35 dB no stage runs and so no gains are produced, which lets the count of quiet hops build
  // up. The twin gets the same three hops but none of the exits.
  auto m = make(fixture_archive("enc_lsnr_p35"));
  auto twin = make(fixture_archive("enc_lsnr_p35"));
  // Each quiet hop without gains adds 2. These three are still processed in full and return the
  // encoder's 35 dB; with the count at 6, the next quiet hop takes the exit.
  for (std::size_t want : {2U, 4U, 6U}) {
    EXPECT_EQ(m.process(quiet, out).value(), 35.0F);
    EXPECT_EQ(DfModelInspector::skip_count(m), want);
    ASSERT_TRUE(twin.process(quiet, out).ok());
  }
  for (int i = 0; i < 3; ++i) {
    // An exit returns -15, a value this encoder does not give, and writes zeros to the whole hop.
    EXPECT_EQ(m.process(quiet, out).value(), -15.0F);
    EXPECT_EQ(out, std::vector<float>(HOP, 0.0F));
  }
  // The exits left every state as the third quiet hop did.
  std::vector<float> twin_out(HOP);
  ASSERT_TRUE(m.process(loud, out).ok());
  ASSERT_TRUE(twin.process(loud, twin_out).ok());
  EXPECT_EQ(out, twin_out);
  // The loud hop drops the count built up by the quiet ones, but having no gains either it ends at
  // 1, not 0.
  EXPECT_EQ(DfModelInspector::skip_count(m), 1U);

  // Gains, even zero ones, end every hop with the count at 0.
  auto gained = make(fixture_archive("enc_lsnr_m20"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gained.process(quiet, out).value(), -20.0F);
  EXPECT_EQ(DfModelInspector::skip_count(gained), 0U);
}

TEST(DfModel, ClippingWarning) {
  auto m = make(fixture_archive("enc_lsnr_p0"));
  std::vector<float> out(HOP);
  // The peak is an absolute value and the threshold of 1 is inclusive: -1.25 warns, 0.9999 does
  // not.
  for (auto [peak, records] : {std::pair{1.0F, 1U}, {-1.25F, 1U}, {0.9999F, 0U}}) {
    LogCapture log;
    std::vector<float> hop(HOP, 0.01F);
    hop[17] = peak;
    // A NaN right after the peak must neither hide it nor raise a warning of its own.
    hop[18] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(m.process(hop, out).ok());
    const auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), records) << peak;
    if (peak == 1.0F) {
      EXPECT_EQ(warnings[0], "Possible clipping detected (1.000).");
    }
  }
}

TEST(DfModel, TwoChannelsWithReducedAndSeparateGains) {
  const auto input = signal_hops(10, 2);
  std::vector<float> left, right;
  for (std::size_t h = 0; h < 10; ++h) {
    // Splits the hop blocks into one stream per channel, because expected() is mono. For h = 1 the
    // left block starts at 960 and the right one at 1440.
    left.insert(left.end(), input.begin() + static_cast<long>(2 * h * HOP),
                input.begin() + static_cast<long>((2 * h + 1) * HOP));
    right.insert(right.end(), input.begin() + static_cast<long>((2 * h + 1) * HOP),
                 input.begin() + static_cast<long>((2 * h + 2) * HOP));
  }
  const auto scaled = [](float g) { return [g](std::size_t, Complex x) { return x * g; }; };
  struct Case {
    onnx::OutputReduction reduction;
    std::size_t rows;
    float left_gain, right_gain;
  };
  // The fixture gives gains of 0.2 for the first channel and 0.6 for the second. Mean makes 0.4
  // and Max 0.6 for both in a single row; None keeps a row per channel.
  for (const Case& c :
       {Case{onnx::OutputReduction::Mean, 1, 0.4F, 0.4F}, Case{onnx::OutputReduction::Max, 1, 0.6F, 0.6F},
        Case{onnx::OutputReduction::None, 2, 0.2F, 0.6F}}) {
    ModelTuning t;
    t.channels = 2;
    t.mask_reduction = c.reduction;
    auto m = make(fixture_archive("enc_lsnr_p25", "erb_per_channel"), t);
    EXPECT_EQ(DfModelInspector::spectral_states(m), 2U);
    EXPECT_EQ(DfModelInspector::encoder_input_size(m, 0), 2U * 32U);
    EXPECT_EQ(DfModelInspector::gain_rows(m), c.rows);
    const auto out = run(m, input);
    std::vector<float> out_left, out_right;
    for (std::size_t h = 0; h < 10; ++h) {
      out_left.insert(out_left.end(), out.begin() + static_cast<long>(2 * h * HOP),
                      out.begin() + static_cast<long>((2 * h + 1) * HOP));
      out_right.insert(out_right.end(), out.begin() + static_cast<long>((2 * h + 1) * HOP),
                       out.begin() + static_cast<long>((2 * h + 2) * HOP));
    }
    expect_near_all(out_left, expected(left, scaled(c.left_gain)));
    expect_near_all(out_right, expected(right, scaled(c.right_gain)));
  }
}

// The networks built from an archive are kept for the next model: reused for
// the same bytes (the very buffers, or equal contents read anew), rebuilt for
// other bytes under the same member name.
TEST(DfModel, NetworksAreReusedForTheSameBytesOnly) {
  const auto hop = signal_hops(1);
  std::vector<float> out(HOP);
  struct Built {
    float lsnr;
    long allocations;
  };
  auto build = [&](ModelArchive archive) {
    // Only the building is counted; the hop that reads the local SNR runs after the second
    // reading.
    const long before = testing::allocation_count();
    auto m = make(std::move(archive));
    const long allocations = testing::allocation_count() - before;
    return Built{m.process(hop, out).value(), allocations};
  };
  // Its result is dropped. It leaves another encoder's networks in place, so the next build has to
  // load enc_lsnr_p0.
  build(fixture_archive("enc_lsnr_p20"));
  const ModelArchive p0 = fixture_archive("enc_lsnr_p0");
  const Built loaded = build(p0);
  const Built same_buffers = build(p0);
  const Built reread = build(fixture_archive("enc_lsnr_p0"));
  // This encoder was loaded at the start, but enc_lsnr_p0 has taken its place since, so it has to
  // be loaded again.
  const Built other = build(fixture_archive("enc_lsnr_p20"));
  // The local SNR tells which encoder really ran, so a network wrongly kept for other bytes would
  // show here even if the allocation counts looked right.
  EXPECT_EQ(loaded.lsnr, 0.0F);
  EXPECT_EQ(same_buffers.lsnr, 0.0F);
  EXPECT_EQ(reread.lsnr, 0.0F);
  EXPECT_EQ(other.lsnr, 20.0F);
  // Loading a network allocates far more than making fresh states for it.
  EXPECT_LT(same_buffers.allocations * 4, loaded.allocations);
  EXPECT_LT(reread.allocations * 4, loaded.allocations);
  EXPECT_GT(other.allocations * 4, loaded.allocations);
}

// Models built at the same time (the warm-up and the engine) both come out whole.
TEST(DfModel, ModelsBuiltConcurrently) {
  const auto input = signal_hops(8);
  const ModelArchive archive = fixture_archive("enc_lsnr_m10");
  std::vector<float> got[2];
  // The thread builds from a copy of one archive while the main thread reads the files anew. Each
  // writes its own element of got, and join comes before the comparison, so no lock is needed.
  std::thread side([&] {
    auto m = make(archive);
    got[1] = run(m, input);
  });
  auto m = make(fixture_archive("enc_lsnr_m10"));
  got[0] = run(m, input);
  side.join();
  EXPECT_EQ(got[0], got[1]);
}

TEST(DfModel, ErrorsAreReturned) {
  std::vector<float> hop = signal_hops(1);
  std::vector<float> out(HOP);
  {
    // Creating the model succeeds; the wrong shape comes to light only when the decoder runs. At
    // -20 dB neither stage runs, so the same network does no harm in the second model.
    auto m = make(fixture_archive("enc_lsnr_p25", "erb_bad_shape"));
    EXPECT_FALSE(m.process(hop, out).ok()) << "ERB gains with axes 1 and 2 not of size 1";
    auto silenced = make(fixture_archive("enc_lsnr_m20", "erb_bad_shape"));
    EXPECT_TRUE(silenced.process(hop, out).ok()) << "the decoder that did not run cannot fail";
  }
  {
    auto m = make(fixture_archive("enc_lsnr_p0", "erb_half", "df_bad_size"));
    auto r = m.process(hop, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "DF decoder output has 768 values, expected 960");
    EXPECT_TRUE(m.process(hop, out).ok() == false) << "and again on the next hop";
  }
  {
    auto m = make(fixture_archive("enc_lsnr_p0"));
    // One sample short of a hop: the input size must match exactly.
    EXPECT_FALSE(m.process(std::span(hop).first(479), out).ok());
  }
  EXPECT_FALSE(DfModel::create(fixture_archive("enc_lsnr_p0", ""), {}).ok()) << "no ERB decoder";
  auto bad_config = fixture_archive("enc_lsnr_p0");
  // The ini parses, but ModelParams needs more than the sample rate, so create has to return the
  // error.
  bad_config.config = IniDocument::parse("[df]\nsr = 48000\n").value();
  EXPECT_FALSE(DfModel::create(std::move(bad_config), {}).ok());
}

}  // namespace
}  // namespace krv
