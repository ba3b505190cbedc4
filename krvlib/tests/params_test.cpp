/*
 * Checks how model parameters are read from a parsed config: the values of the fixture, the
 * fallback between keys and sections, and the message for the first problem met. The tests edit
 * the fixture's text with a regular expression, parse it and read the parameters from the result,
 * so a case differs from a working config just where its row says.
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
  // The pattern is a regular expression, so section brackets must be escaped, and every match is
  // replaced. A pattern that matches nothing returns the config unchanged without any notice.
  return std::regex_replace(testing::fixture_config(), std::regex(pattern), with);
}

Result<ModelParams> read(const std::string& text) {
  auto doc = IniDocument::parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return ModelParams::read(doc.value());
}

TEST(ModelParams, ReadsTheModelConfig) {
  // The capture must exist before the config is read, since the record is written during reading.
  // Comparing the full list also rules out further records.
  testing::LogCapture log;
  auto p = read(testing::fixture_config());
  ASSERT_TRUE(p.ok()) << p.error().chain();
  testing::expect_model_values(p.value());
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
  const std::string no_df_order = config_with("\ndf_order = 5\n", "\n");
  // Rows two and three repeat the [korvalin] header at the end, and the key under it must still be
  // found. The total lookahead is the larger of the two lookaheads, so df_lookahead 3 against
  // conv_lookahead 2 gives 3. An explicit norm_alpha wins before norm_tau is parsed, so "bogus"
  // does no harm. Otherwise alpha is exp(-hop / sr / tau), rounded: tau 0.5 gives exp(-0.02) =
  // 0.9802, hence 0.98. When three decimals would round to 1, more are kept.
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
    EXPECT_EQ(p->norm_alpha, c.alpha);
  }
}

TEST(ModelParams, ReportsTheFirstProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The number that is too large is 2^64, one past the largest 64-bit unsigned value. A norm_tau
  // of 1e9 gives a factor that cannot be told from 1, which is an error and not a rounding case.
  // Model names are compared with case, so "Korvalin3" is unsupported.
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
    EXPECT_EQ(p.error().message(), c.message);
  }
  // +48000 is a well-formed integer.
  auto plus = read(config_with("sr = 48000", "sr = +48000"));
  ASSERT_TRUE(plus.ok());
  // The leading plus is accepted with digits after it, whereas the table above rejects a plus on
  // its own.
  EXPECT_EQ(plus->sr, 48000U);
}

TEST(ModelParams, MalformedValuesNameTheirKey) {
  auto p = read(config_with("nb_df = 96", "nb_df = 9x6"));
  ASSERT_FALSE(p.ok());
  // The message alone is the bare parse error, as the table above expects; the section, key and
  // raw value are added as context and show up in the chain.
  EXPECT_EQ(p.error().chain(), "invalid digit found in string: in [df] nb_df = \"9x6\"");
}

}  // namespace
}  // namespace krv
