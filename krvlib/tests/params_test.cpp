/*
 * Exercises ModelParams::read from ini text to parameters or error. Most cases take the fixture
 * config, change one piece of it with config_with and pass the result through read, which parses
 * the text first, so that the error a test examines comes from the parameter step. Successful
 * reads are compared field by field. Failed ones are compared by message() for the bare cause, or
 * by chain() where the section, key and raw text matter too.
 */
#include "krv/params.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "log_capture.h"
#include "model_values.h"

namespace krv {
namespace {

// The fixture config with one line replaced (or removed, when `with` is empty).
std::string config_with(const std::string& pattern, const std::string& with) {
  // The pattern is a regular expression, so section brackets are escaped there but written plainly
  // in the replacement. Every match is replaced, and a pattern that matches nothing returns the
  // fixture unchanged, so the patterns must follow the fixture's exact spacing and line order.
  return std::regex_replace(testing::fixture_config(), std::regex(pattern), with);
}

// A parse failure is recorded with EXPECT because ASSERT can only be used in a function that
// returns void.
Result<ModelParams> read(const std::string& text) {
  auto doc = IniDocument::parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return ModelParams::read(doc.value());
}

TEST(ModelParams, ReadsTheModelConfig) {
  // The capture has to exist before the read, or the log line would be missed.
  testing::LogCapture log;
  auto p = read(testing::fixture_config());
  ASSERT_TRUE(p.ok()) << p.error().chain();
  testing::expect_model_values(p.value());
  // The whole list is compared, so an additional record fails the test as much as a missing one.
  EXPECT_EQ(
      log.records(),
      (std::vector<testing::Record>{{spdlog::level::info, "Running with model type korvalin3 lookahead 2"}}));
}

TEST(ModelParams, FallsBackToOtherKeysAndSections) {
  struct Case {
    std::string text;
    std::size_t df_order, df_lookahead, lookahead;
    float alpha;
  };
  // The pattern takes in the newlines on both sides and puts one back, so the line disappears
  // while its neighbours stay on separate lines.
  const std::string no_df_order = config_with("\ndf_order = 5\n", "\n");
  // A key in [df] beats the same key in [korvalin], and a key in a second [korvalin] block at the
  // end is still found. With df_lookahead 3 and conv_lookahead 2 the total lookahead is 3, not
  // their sum. A given norm_alpha leaves norm_tau unparsed, hence the harmless "bogus". Derived
  // factors agree with exp(-(hop_size / sr) / norm_tau): 480 / 48000 is 0.01, so a norm_tau of 0.5
  // gives exp(-0.02) = 0.9802, kept as 0.98, while 100 needs a fourth decimal to stay below 1.
  const Case cases[] = {
      {config_with("\\[korvalin\\]\n", "[korvalin]\ndf_order = 7\n"), 5, 2, 2, 0.99F},  // [df] wins
      {no_df_order + "\n[korvalin]\ndf_order = 4\n", 4, 2, 2, 0.99F},
      {config_with("\ndf_lookahead = 2\n", "\n") + "\n[korvalin]\ndf_lookahead = 3\n", 5, 3, 3, 0.99F},
      {config_with("norm_tau = 1", "norm_alpha = 0.9\nnorm_tau = bogus"), 5, 2, 2, 0.9F},
      {config_with("norm_tau = 1", "norm_tau = 0.5"), 5, 2, 2, 0.98F},
      {config_with("norm_tau = 1", "norm_tau = 100"), 5, 2, 2,
       0.9999F},  // c = 0.99990 rounds to 1 at 3 decimals
  };
  for (const Case& c : cases) {
    auto p = read(c.text);
    ASSERT_TRUE(p.ok()) << p.error().chain();
    EXPECT_EQ(p->df_order, c.df_order);
    EXPECT_EQ(p->df_lookahead, c.df_lookahead);
    EXPECT_EQ(p->lookahead, c.lookahead);
    // The comparison is exact, so a factor that was not rounded, such as 0.9802 for 0.98, would
    // fail.
    EXPECT_EQ(p->norm_alpha, c.alpha);
  }
}

// The stage bounds come from [korvalin] when the export wrote them there;
// archives of earlier exports get the values their models were trained with
// (the fixture above has none).
TEST(ModelParams, StageBoundsFromTheArchive) {
  // The three values also cover the accepted spellings: a negative fraction, a float without a
  // decimal point and a leading plus sign.
  auto p = read(config_with(
      "\\[korvalin\\]\n", "[korvalin]\nmin_lsnr_db = -12.5\nmax_lsnr_erb_db = 28\nmax_lsnr_df_db = +18.0\n"));
  ASSERT_TRUE(p.ok()) << p.error().chain();
  EXPECT_EQ(p->min_lsnr_db, -12.5F);
  EXPECT_EQ(p->max_lsnr_erb_db, 28.0F);
  EXPECT_EQ(p->max_lsnr_df_db, 18.0F);

  // A bound that is present but malformed is an error; it does not fall back to the value used
  // when the key is absent.
  auto bad = read(config_with("\\[korvalin\\]\n", "[korvalin]\nmax_lsnr_df_db = high\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "invalid float literal: in [korvalin] max_lsnr_df_db = \"high\"");
}

TEST(ModelParams, ReportsTheFirstProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Empty text is told apart from malformed text, and a lone sign counts as malformed.
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can hold. Model and
  // section names must match exactly, including case. For a norm_tau of 1000000000 the exponent is
  // 0.01 / 1e9 = 1e-11, far less than the gap between 1 and the next lower float, so more decimals
  // cannot help. The [train] pattern spans four lines and relies on the space after "device =".
  const Case cases[] = {
      {config_with("sr = 48000", "sr = 48k"), "invalid digit found in string"},
      {config_with("sr = 48000", "sr = -48000"), "invalid digit found in string"},
      {config_with("sr = 48000", "sr = +"), "invalid digit found in string"},
      {config_with("sr = 48000", "sr = 4 8000"), "invalid digit found in string"},
      {config_with("sr = 48000", "sr ="), "cannot parse integer from empty string"},
      {config_with("sr = 48000", "sr = 18446744073709551616"), "number too large to fit in target type"},
      {config_with("norm_tau = 1", "norm_tau = 1s"), "invalid float literal"},
      {config_with("norm_tau = 1", "norm_alpha ="), "cannot parse float from empty string"},
      {config_with("\\[train\\]\nseed = 42\ndevice = \nmodel = korvalin3", "[train]\nmodel = korvalin2"),
       "Korvalin2 models are deprecated. Please use version v0.3.1 for these models."},
      {config_with("model = korvalin3", "model = Korvalin3"), "Unsupported model type Korvalin3"},
      {config_with("norm_tau = 1", "norm_tau = 1000000000"),
       "norm_tau 1000000000.000000 gives no smoothing factor below 1"},
      // Missing sections and keys, fatal in the design, are errors here.
      {config_with("\\[df\\]", "[dff]"), "Missing section [df] in the model config"},
      {config_with("\\[korvalin\\]", "[korvalin2]"), "Missing section [korvalin] in the model config"},
      {config_with("\\[train\\]", "[training]"), "Missing section [train] in the model config"},
      {config_with("\nhop_size = 480", ""), "Missing key hop_size in section [df] of the model config"},
      {config_with("\ndf_order = 5", ""), "Missing key df_order in section [df] of the model config"},
      {config_with("\nnorm_tau = 1", ""), "Missing key norm_tau in section [df] of the model config"},
      {config_with("\nmodel = korvalin3", ""), "Missing key model in section [train] of the model config"},
      // Values are read before the model type is checked.
      {std::regex_replace(config_with("sr = 48000", "sr = x"), std::regex("model = korvalin3"),
                          "model = korvalin2"),
       "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto p = read(c.text);
    ASSERT_FALSE(p.ok()) << c.message;
    // Only the bare cause is compared here, without the section and key that chain() adds.
    EXPECT_EQ(p.error().message(), c.message);
  }
  // +48000 is a well-formed integer.
  auto plus = read(config_with("sr = 48000", "sr = +48000"));
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(plus->sr, 48000U);
}

// A config from anywhere names sizes that everything is allocated from: each
// is held to a range as it is read, and the error names the value at fault.
TEST(ModelParams, HoldsEverySizeToItsRange) {
  struct Case {
    std::string pattern, with, message;
  };
  // Some bounds follow from values checked earlier, so the order of the checks matters. fft_size
  // starts at 2 * 480 = 960; 961 passes that range and then fails for being odd. An fft_size of
  // 960 has 960 / 2 + 1 = 481 bins, which caps min_nb_erb_freqs and nb_df, and bands of at least 2
  // bins allow 481 / 2 = 240 for nb_erb. 4294967296 is 2^32, which would become 0 if it were
  // narrowed to 32 bits before the check. NaN compares false with both bounds, so it has to be
  // refused explicitly or by a negated test.
  const Case cases[] = {
      {"sr = 48000", "sr = 1", "sr = 1 is out of range: it must be from 8000 to 192000"},
      {"sr = 48000", "sr = 1000000", "sr = 1000000 is out of range: it must be from 8000 to 192000"},
      // Before, a derived norm_alpha of 1 named norm_tau.
      {"hop_size = 480", "hop_size = 0", "hop_size = 0 is out of range: it must be from 1 to 8192"},
      {"fft_size = 960", "fft_size = 4294967296",
       "fft_size = 4294967296 is out of range: it must be from 960 to 16384 (at least twice hop_size = 480)"},
      {"fft_size = 960", "fft_size = 900",
       "fft_size = 900 is out of range: it must be from 960 to 16384 (at least twice hop_size = 480)"},
      {"fft_size = 960", "fft_size = 961", "fft_size = 961 is not even"},
      {"min_nb_erb_freqs = 2", "min_nb_erb_freqs = 0",
       "min_nb_erb_freqs = 0 is out of range: it must be from 1 to 481 (at most the 481 bins of fft_size = 960)"},
      {"nb_erb = 32", "nb_erb = 100000000",
       "nb_erb = 100000000 is out of range: it must be from 4 to 240 (bands of min_nb_erb_freqs = 2 within the "
       "481 bins of fft_size = 960)"},
      {"nb_erb = 32", "nb_erb = 2",
       "nb_erb = 2 is out of range: it must be from 4 to 240 (bands of min_nb_erb_freqs = 2 within the 481 bins "
       "of fft_size = 960)"},
      {"nb_df = 96", "nb_df = 2000000000",
       "nb_df = 2000000000 is out of range: it must be from 1 to 481 (at most the 481 bins of fft_size = 960)"},
      {"df_order = 5", "df_order = 1000000", "df_order = 1000000 is out of range: it must be from 1 to 64"},
      {"df_order = 5", "df_order = 0", "df_order = 0 is out of range: it must be from 1 to 64"},
      {"df_lookahead = 2", "df_lookahead = 1000000",
       "df_lookahead = 1000000 is out of range: it must be from 0 to 64"},
      {"conv_lookahead = 2", "conv_lookahead = 65",
       "conv_lookahead = 65 is out of range: it must be from 0 to 64"},
      {"conv_ch = 64", "conv_ch = 0", "conv_ch = 0 is out of range: it must be from 1 to 4096"},
      {"norm_tau = 1", "norm_alpha = 1",
       "norm_alpha = 1.000000 is out of range: it must be from 0 to below 1"},
      {"norm_tau = 1", "norm_alpha = nan", "norm_alpha = nan is out of range: it must be from 0 to below 1"},
  };
  for (const Case& c : cases) {
    auto p = read(config_with(c.pattern, c.with));
    ASSERT_FALSE(p.ok()) << c.with;
    EXPECT_EQ(p.error().message(), c.message);
  }
  // The edges of the ranges are values a model may have.
  for (const char* edge : {"sr = 8000", "sr = 192000"}) {
    // norm_tau stays at 1, so the derived factor moves with the rate: about exp(-480 / 8000) =
    // 0.942 and exp(-480 / 192000) = 0.998. Both stay below 1, so only the range of sr is being
    // tested.
    auto p = read(config_with("sr = 48000", edge));
    EXPECT_TRUE(p.ok()) << edge << ": " << p.error().message();
  }
  // Zero is the included lower end, whereas 1 at the upper end is refused.
  auto p = read(config_with("norm_tau = 1", "norm_alpha = 0"));
  EXPECT_TRUE(p.ok());
}

TEST(ModelParams, MalformedValuesNameTheirKey) {
  // The chain gives the cause first and then the place, quoting the value as it was written.
  auto p = read(config_with("nb_df = 96", "nb_df = 9x6"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().chain(), "invalid digit found in string: in [df] nb_df = \"9x6\"");
}

}  // namespace
}  // namespace krv
