/*
 * Fills a ModelParams from a parsed ini document, or returns an Error for the first thing that
 * fails. Each entry goes through one path: a Reader finds its text, a parser turns it into a
 * number, and sizes are then held to a range by check_size before the next one is read. Later
 * limits are computed from earlier fields of the same half-filled ModelParams, so the reading
 * order is part of the logic. The smoothing factor may be written directly or derived from a time
 * constant, and the model type is judged last, after the numbers have passed.
 */
#include "krv/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "krv/log.h"

namespace krv {

namespace {

// Decimal digits with an optional leading '+'; the texts are the parser's own.
Result<std::size_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" gets past the first check and is empty only now.
  if (text.empty()) return Error("invalid digit found in string");
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With a 64-bit
    // size_t, 1844674407370955161 may still take a final 5, which gives the maximum, but not a 6.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return Error("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<float> parse_real(std::string_view text) {
  if (text.empty()) return Error("cannot parse float from empty string");
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so it is dropped here.
  if (digits.front() == '+') digits.remove_prefix(1);
  float value = 0.0F;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Error("number out of range for a 32-bit float");
  // from_chars succeeds on a valid prefix, so the end pointer must be compared too: "1.5x" parses
  // as 1.5 but stops before the x. The words "nan" and "inf" do parse, so callers have to handle
  // non-finite values.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Error("invalid float literal");
  }
  return value;
}

// The stage bounds of archives exported before config.ini carried them.
constexpr float UNWRITTEN_MIN_LSNR_DB = -10.0F;
constexpr float UNWRITTEN_MAX_LSNR_ERB_DB = 30.0F;
// With these three defaults, DfModel::choose_stages runs both stages at an lsnr of 15, band gains
// alone at 25, and neither at 31 or -11.
constexpr float UNWRITTEN_MAX_LSNR_DF_DB = 20.0F;

Error missing_key(std::string_view section, std::string_view key) {
  return Error("Missing key " + std::string(key) + " in section [" + std::string(section) +
               "] of the model config");
}

Error missing_section(std::string_view section) {
  return Error("Missing section [" + std::string(section) + "] in the model config");
}

// The value as written, for the error's cause.
Error malformed(const Error& parser, std::string_view section, std::string_view key,
                const std::string& value) {
  return Error(parser.message(),
               Error("in [" + std::string(section) + "] " + std::string(key) + " = \"" + value + "\""));
}

Error out_of_range(std::string_view key, std::size_t value, std::size_t lo, std::size_t hi,
                   const std::string& why) {
  return Error(std::string(key) + " = " + std::to_string(value) + " is out of range: it must be from " +
               std::to_string(lo) + " to " + std::to_string(hi) + (why.empty() ? "" : " (" + why + ")"));
}

// Everything the model allocates (transforms, frame queues, network inputs)
// is sized from these values, and an archive may come from anywhere: each is
// held to what a model of this design can have, and to the values read before
// it, as soon as it is read. The rate is one that resamplers and sound servers
// serve.
Result<void> check_size(const ModelParams& p, std::string_view key) {
  // Meaningful once fft_size has been read; the branches for sr, hop_size and fft_size return
  // without using it.
  const std::size_t bins = p.fft_size / 2 + 1;
  // Both ends are inclusive.
  auto within = [&](std::size_t value, std::size_t lo, std::size_t hi,
                    const std::string& why = {}) -> Result<void> {
    if (value < lo || value > hi) return out_of_range(key, value, lo, hi, why);
    return {};
  };
  if (key == "sr") return within(p.sr, 8000, 192000);
  if (key == "hop_size") return within(p.hop_size, 1, 8192);
  if (key == "fft_size") {
    if (auto r = within(p.fft_size, 2 * p.hop_size, 16384,
                        "at least twice hop_size = " + std::to_string(p.hop_size));
        !r)
      return r;
    if (p.fft_size % 2 != 0) return Error("fft_size = " + std::to_string(p.fft_size) + " is not even");
    return {};
  }
  const std::string of_bins =
      "the " + std::to_string(bins) + " bins of fft_size = " + std::to_string(p.fft_size);
  if (key == "min_nb_erb_freqs") return within(p.min_nb_erb_freqs, 1, bins, "at most " + of_bins);
  // The division relies on min_nb_erb_freqs having passed its own check, which excludes zero. For
  // fft_size 960 and a minimum of 2 bins, 481 / 2 allows up to 240 bands. The floor of 4 keeps the
  // nb_erb / 4 axis of the ERB decoder's inputs from becoming zero.
  if (key == "nb_erb")
    return within(p.nb_erb, 4, bins / p.min_nb_erb_freqs,
                  "bands of min_nb_erb_freqs = " + std::to_string(p.min_nb_erb_freqs) + " within " + of_bins);
  if (key == "nb_df") return within(p.nb_df, 1, bins, "at most " + of_bins);
  // Zero is excluded because the model indexes its alignment queue with df_order - 1, which would
  // wrap.
  if (key == "df_order") return within(p.df_order, 1, 64);
  if (key == "conv_lookahead") return within(p.conv_lookahead, 0, 64);
  if (key == "df_lookahead") return within(p.df_lookahead, 0, 64);
  if (key == "conv_ch") return within(p.conv_ch, 1, 4096);
  // A key without a branch above passes unchecked, so a new size needs its own line here.
  return {};
}

// Keeps a reference to the document, which must outlive the reader.
class Reader {
 public:
  explicit Reader(const IniDocument& config) : config_(config) {}

  // The key from section, else from fallback (when one is named).
  Result<std::size_t> integer(std::string_view section, std::string_view key,
                              std::string_view fallback = {}) const {
    // The fallback section is consulted when the key is absent, not when its value is malformed: a
    // bad value in the first section is an error at once.
    for (std::string_view from : {section, fallback}) {
      if (from.empty()) continue;
      if (const std::string* value = config_.get(from, key)) {
        auto parsed = parse_unsigned(*value);
        if (!parsed) return malformed(parsed.take_error(), from, key, *value);
        return parsed;
      }
    }
    return missing_key(section, key);
  }

  // Three outcomes: nullopt for an absent key, an error for a malformed value, or the number.
  // Callers test the optional first and then the Result inside it.
  std::optional<Result<float>> real(std::string_view section, std::string_view key) const {
    const std::string* value = config_.get(section, key);
    if (value == nullptr) return std::nullopt;
    auto parsed = parse_real(*value);
    if (!parsed) return Result<float>(malformed(parsed.take_error(), section, key, *value));
    return parsed;
  }

 private:
  const IniDocument& config_;
};

}  // namespace

// Computes exp(-hop_size / sr / tau) and rounds it to the fewest decimals, from three to nine,
// that leave it below 1. A hop of 480 at 48000 Hz with tau 1 gives 0.99005, hence 0.99; with tau
// 100, 0.9999 would round to 1 at three decimals, so four are kept. A negative or NaN tau never
// passes the comparison and ends in the error.
Result<float> norm_alpha_from_tau(std::size_t hop_size, std::size_t sr, float tau) {
  const float c = std::exp(-static_cast<float>(hop_size) / static_cast<float>(sr) / tau);
  // Powers of ten up to 10^9, the largest a 32-bit integer holds.
  std::int32_t power = 100;
  for (int p = 3; p <= 9; ++p) {
    power *= 10;
    const auto scale = static_cast<float>(power);
    const float a = std::round(c * scale) / scale;
    if (a < 1.0F) return a;
  }
  return Error("norm_tau " + std::to_string(tau) + " gives no smoothing factor below 1");
}

Result<ModelParams> ModelParams::read(const IniDocument& config) {
  if (config.section("df") == nullptr) return missing_section("df");
  if (config.section("korvalin") == nullptr) return missing_section("korvalin");
  const Reader reader(config);
  ModelParams p;
  struct Field {
    std::size_t* target;
    std::string_view section;
    std::string_view key;
    std::string_view fallback;
  };
  // Keep this order: fft_size is checked against hop_size, the band and bin counts against
  // fft_size, and nb_erb also against min_nb_erb_freqs.
  const Field before_norm[] = {
      {&p.sr, "df", "sr", {}},
      {&p.hop_size, "df", "hop_size", {}},
      {&p.fft_size, "df", "fft_size", {}},
      {&p.min_nb_erb_freqs, "df", "min_nb_erb_freqs", {}},
      {&p.nb_erb, "df", "nb_erb", {}},
      {&p.nb_df, "df", "nb_df", {}},
      {&p.df_order, "df", "df_order", "korvalin"},
      {&p.conv_lookahead, "korvalin", "conv_lookahead", {}},
      {&p.df_lookahead, "df", "df_lookahead", "korvalin"},
  };
  for (const Field& f : before_norm) {
    auto value = reader.integer(f.section, f.key, f.fallback);
    if (!value) return value.take_error();
    *f.target = value.value();
    // The value is stored first because check_size reads it from p.
    if (auto r = check_size(p, f.key); !r) return r.take_error();
  }

  // A written norm_alpha wins, and norm_tau is then not even parsed.
  if (auto alpha = reader.real("df", "norm_alpha")) {
    if (!*alpha) return alpha->take_error();
    p.norm_alpha = alpha->value();
    // Phrased as a negated range so that NaN, which fails both comparisons, is rejected.
    if (!(p.norm_alpha >= 0.0F && p.norm_alpha < 1.0F))
      return Error("norm_alpha = " + std::to_string(p.norm_alpha) +
                   " is out of range: it must be from 0 to below 1");
  } else if (auto tau = reader.real("df", "norm_tau")) {
    if (!*tau) return tau->take_error();
    auto derived = norm_alpha_from_tau(p.hop_size, p.sr, tau->value());
    if (!derived) return derived.take_error();
    p.norm_alpha = derived.value();
  } else {
    return missing_key("df", "norm_tau");
  }

  auto conv_ch = reader.integer("korvalin", "conv_ch");
  if (!conv_ch) return conv_ch.take_error();
  p.conv_ch = conv_ch.value();
  if (auto r = check_size(p, "conv_ch"); !r) return r.take_error();

  struct Bound {
    float* target;
    std::string_view key;
    float unwritten;
  };
  const Bound stage_bounds[] = {{&p.min_lsnr_db, "min_lsnr_db", UNWRITTEN_MIN_LSNR_DB},
                                {&p.max_lsnr_erb_db, "max_lsnr_erb_db", UNWRITTEN_MAX_LSNR_ERB_DB},
                                {&p.max_lsnr_df_db, "max_lsnr_df_db", UNWRITTEN_MAX_LSNR_DF_DB}};
  for (const Bound& b : stage_bounds) {
    auto value = reader.real("korvalin", b.key);
    // The default stands in for an absent key alone; a malformed bound still fails the read.
    if (value && !*value) return value->take_error();
    *b.target = value ? value->value() : b.unwritten;
  }

  if (config.section("train") == nullptr) return missing_section("train");
  const std::string* model = config.get("train", "model");
  if (model == nullptr) return missing_key("train", "model");
  p.model_type = *model;

  p.freq_bins = p.fft_size / 2 + 1;
  // The larger of the two, since one target frame serves both stages: DfModel::process takes the
  // noisy frame this many hops behind the newest.
  p.lookahead = std::max(p.conv_lookahead, p.df_lookahead);

  if (p.model_type == "korvalin2") {
    return Error("Korvalin2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  if (p.model_type != "korvalin3") return Error("Unsupported model type " + p.model_type);
  log().info("Running with model type {} lookahead {}", p.model_type, p.lookahead);
  return p;
}

}  // namespace krv
