#include "krv/model.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <system_error>

#include <spdlog/fmt/fmt.h>

#include "krv/log.h"
#include "krv/onnx/network.h"

namespace krv {

namespace {

using onnx::Dim;
using Clock = std::chrono::steady_clock;

// The encoder's outputs, in the order of its contract.
enum EncoderOutput : std::size_t { ENC_E0, ENC_E1, ENC_E2, ENC_E3, ENC_EMB, ENC_C0, ENC_LSNR, ENC_OUTPUTS };

// The ends of the range the encoder scales its local SNR to (the archive's
// [df] lsnr_min and lsnr_max): what a hop reports when the networks did not
// run, the least signal for a silent run, the most for the pass-through limit.
constexpr float LSNR_FLOOR_DB = -15.0F;
constexpr float LSNR_CEILING_DB = 35.0F;

// A hop whose mean square is below -70 dBFS is quiet. The skip count rises by
// one for a quiet hop and by one for a hop without gains; beyond QUIET_SKIPS
// the networks rest until the signal returns (digital silence that the encoder
// leaves untouched rests from its fourth hop).
constexpr double QUIET_POWER = 1e-7;
constexpr std::size_t QUIET_SKIPS = 5;

// A peak this close to full scale has probably been clipped on the way in.
constexpr float CLIPPING_PEAK = 0.9999F;

// Records cost a level check only while no sink is attached (the application
// attaches none), so the hop path never formats text for nobody.
bool recording(spdlog::level::level_enum level) {
  auto& l = log();
  return l.should_log(level) && !l.sinks().empty();
}

Dim fixed(std::size_t n) { return Dim::fixed(static_cast<std::int64_t>(n)); }

std::string describe_inputs(const std::vector<onnx::InputDecl>& inputs) {
  std::string out = "Input shapes:";
  for (const auto& in : inputs) {
    out += " " + in.name + " [";
    for (std::size_t i = 0; i < in.shape.size(); ++i) {
      if (i) out += ", ";
      out += in.shape[i].is_time() ? std::string("S") : std::to_string(in.shape[i].size);
    }
    out += "]";
  }
  return out;
}

// Everything in the load options that changes what a network becomes.
std::string options_key(const onnx::LoadOptions& o) {
  std::string key = describe_inputs(o.inputs) + " ->";
  for (const auto& name : o.outputs) key += " " + name;
  return key + fmt::format(" | {} {} {}", static_cast<int>(o.reduction), o.reduction_channels,
                           static_cast<int>(o.weight_format));
}

// The networks last built from each archive member, kept for the next build: a
// device change or an engine restart builds the same model again, and loading
// costs far more than recognising the member. The built-in archive hands out
// the same buffers on every read, so its members are recognised by identity;
// an archive read anew (from a file) by equal contents, never by name alone.
// A slot holds a reference to the member's bytes, not a copy. Networks are
// immutable and shared; every model still gets fresh states.
class NetworkCache {
 public:
  Result<std::shared_ptr<const onnx::Network>> load(const MemberBytes& bytes,
                                                    const onnx::LoadOptions& options, const char* what) {
    const std::string key = options_key(options);
    Slot& slot = slot_for(what);
    // Held while building: the networks of one model build side by side, and
    // a second model wanting the same one waits for it instead of repeating it.
    std::lock_guard lock(slot.mutex);
    if (slot.network && slot.key == key && slot.bytes == bytes) return slot.network;
    auto network = onnx::Network::load(std::as_bytes(bytes.span()), options);
    if (!network) return network.take_error();
    slot.bytes = bytes;
    slot.key = key;
    slot.network = network.value();
    return network;
  }

 private:
  struct Slot {
    std::mutex mutex;
    MemberBytes bytes;
    std::string key;
    std::shared_ptr<const onnx::Network> network;
  };
  Slot& slot_for(const std::string& what) {
    std::lock_guard lock(mutex_);
    return slots_[what];  // map nodes stay where they are
  }
  std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

NetworkCache& network_cache() {
  static NetworkCache cache;
  return cache;
}

Result<std::unique_ptr<onnx::NetworkState>> build_network(const MemberBytes& bytes,
                                                          const onnx::LoadOptions& options,
                                                          const char* what) {
  log().debug("Start init {}.", what);
  log().debug("{}", describe_inputs(options.inputs));
  auto network = network_cache().load(bytes, options, what);
  if (!network) return network.take_error();
  log().info("Init {}", what);
  auto state = onnx::NetworkState::create(std::move(network).value());
  if (!state) return state.take_error();
  return std::make_unique<onnx::NetworkState>(std::move(state).value());
}

// Runs `build` on a thread of its own, or on the caller's (when the result is
// asked for) if no thread can be started.
template <typename Build>
auto alongside(const Build& build) {
  try {
    return std::async(std::launch::async, build);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, build);
  }
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

std::optional<float> attenuation_factor_for(float attenuation_limit_db) {
  const float a = std::fabs(attenuation_limit_db);
  if (a >= 100.0F) return std::nullopt;
  if (a < 0.01F) {
    log().warn("Attenuation limit too strong. No noise reduction will be performed");
    return 1.0F;
  }
  log().info("Running with an attenuation limit of {} dB", a);
  return std::pow(10.0F, -a / 20.0F);
}

namespace {

// sin(g * pi / 2) for g in [0, 1], by its Taylor series to the g^11 term
// (error about 1e-7): the library's sine and complex magnitude were most of
// the post-filter's cost, about 10 us a hop.
inline float sin_quarter_turn(float g) {
  const float x = g * std::numbers::pi_v<float> * 0.5F, x2 = x * x;
  return x * (1.0F + x2 * (-1.0F / 6 +
                           x2 * (1.0F / 120 + x2 * (-1.0F / 5040 + x2 * (1.0F / 362880 - x2 / 39916800)))));
}

}  // namespace

// With s = sin(g * pi / 2), ((1 + beta) g / ((g / (g s))^2 beta + 1)) / g is
// (1 + beta) s^2 / (beta + s^2).
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  const std::size_t n = std::min(noisy.size(), enhanced.size()) / 4 * 4;
  constexpr float EPS = 1e-12F;
  for (std::size_t k = 0; k < n; ++k) {
    float g = std::sqrt(std::norm(enhanced[k])) / (std::sqrt(std::norm(noisy[k])) + EPS);
    g = std::max(std::min(g, 1.0F), EPS);
    const float s = sin_quarter_turn(g), s2 = s * s;
    enhanced[k] *= (1.0F + beta) * s2 / (beta + s2);
  }
}

void DfModel::FrameQueue::rotate_in(std::span<const Complex> frame) {
  // The oldest slot becomes the newest.
  std::copy(frame.begin(), frame.end(), data_.begin() + static_cast<std::ptrdiff_t>(head_ * frame_size_));
  head_ = (head_ + 1) % frames_;
}

DfModel::DfModel(DfModel&&) noexcept = default;
DfModel& DfModel::operator=(DfModel&&) noexcept = default;
DfModel::~DfModel() = default;

Result<DfModel> DfModel::create(ModelArchive archive, const ModelTuning& tuning) {
  auto params = ModelParams::read(archive.config);
  if (!params) return params.take_error();

  DfModel m;
  m.params_ = std::move(params).value();
  m.tuning_ = tuning;
  m.channels_ = tuning.channels;
  m.attenuation_factor_ = attenuation_factor_for(tuning.attenuation_limit_db);
  const ModelParams& p = m.params_;
  const std::size_t ch = m.channels_;
  const std::size_t emb = p.nb_erb * p.conv_ch / 4;

  onnx::LoadOptions enc;
  enc.inputs = {{"feat_erb", {fixed(ch), fixed(1), Dim::time(), fixed(p.nb_erb)}},
                {"feat_spec", {fixed(ch), fixed(2), Dim::time(), fixed(p.nb_df)}}};
  enc.outputs = {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};
  enc.weight_format = tuning.weight_format;

  onnx::LoadOptions erb;
  erb.inputs = {{"emb", {fixed(ch), Dim::time(), fixed(emb)}},
                {"e3", {fixed(ch), fixed(p.conv_ch), Dim::time(), fixed(p.nb_erb / 4)}},
                {"e2", {fixed(ch), fixed(p.conv_ch), Dim::time(), fixed(p.nb_erb / 4)}},
                {"e1", {fixed(ch), fixed(p.conv_ch), Dim::time(), fixed(p.nb_erb / 2)}},
                {"e0", {fixed(ch), fixed(p.conv_ch), Dim::time(), fixed(p.nb_erb)}}};
  erb.reduction = tuning.mask_reduction;
  erb.reduction_channels = ch;
  erb.weight_format = tuning.weight_format;

  onnx::LoadOptions df;
  df.inputs = {{"emb", {fixed(ch), Dim::time(), fixed(emb)}},
               {"c0", {fixed(ch), fixed(p.conv_ch), Dim::time(), fixed(p.nb_df)}}};
  df.outputs = {"coefs"};
  df.weight_format = tuning.weight_format;

  // The three load side by side (loading is most of a cold start); errors are
  // reported in the order of the networks.
  auto erb_build = alongside([&] { return build_network(archive.erb_decoder_onnx, erb, "ERB decoder"); });
  auto df_build = alongside([&] { return build_network(archive.df_decoder_onnx, df, "DF decoder"); });
  auto encoder = build_network(archive.encoder_onnx, enc, "encoder");
  auto erb_decoder = erb_build.get();
  auto df_decoder = df_build.get();
  if (!encoder) return encoder.take_error();
  if (!erb_decoder) return erb_decoder.take_error();
  if (!df_decoder) return df_decoder.take_error();

  m.encoder_ = std::move(encoder).value();
  m.erb_decoder_ = std::move(erb_decoder).value();
  m.df_decoder_ = std::move(df_decoder).value();

  // The decoders read the encoder's outputs as they are.
  const auto& enc_outs = m.encoder_->network().outputs();
  const auto& erb_ins = m.erb_decoder_->network().inputs();
  const auto& df_ins = m.df_decoder_->network().inputs();
  const std::array<std::pair<std::size_t, std::size_t>, 5> erb_wiring{
      {{ENC_EMB, 0}, {ENC_E3, 1}, {ENC_E2, 2}, {ENC_E1, 3}, {ENC_E0, 4}}};
  for (auto [from, to] : erb_wiring) {
    if (enc_outs[from].size() != erb_ins[to].size())
      return Error("encoder output " + enc_outs[from].name + " does not fit the ERB decoder input " +
                   erb_ins[to].name);
  }
  if (enc_outs[ENC_EMB].size() != df_ins[0].size() || enc_outs[ENC_C0].size() != df_ins[1].size())
    return Error("encoder outputs emb and c0 do not fit the DF decoder");
  for (const auto& o : enc_outs) m.enc_out_.emplace_back(o.size(), 0.0F);

  if (enc_outs[ENC_LSNR].size() == 0) return Error("the encoder's lsnr output is empty");
  const auto& gain_shape = m.erb_decoder_->network().outputs().at(0).shape;
  m.gains_shape_ok_ =
      gain_shape.size() == 4 && gain_shape[0] >= 1 && gain_shape[1] == 1 && gain_shape[2] == 1;
  m.gain_rows_ = m.gains_shape_ok_ ? static_cast<std::size_t>(gain_shape[0]) : 0;
  m.gain_len_ = m.gains_shape_ok_ ? static_cast<std::size_t>(gain_shape[3]) : 0;
  m.gains_.assign(m.erb_decoder_->network().outputs()[0].size(), 0.0F);
  m.zero_gains_.assign(ch * p.nb_erb, 0.0F);
  m.coefs_.assign(m.df_decoder_->network().outputs().at(0).size(), 0.0F);

  for (std::size_t c = 0; c < ch; ++c) {
    auto state = SpectralState::create(p.sr, p.fft_size, p.hop_size, p.nb_erb, p.min_nb_erb_freqs);
    if (!state) return state.take_error();
    state->init_erb_norm_state();
    state->init_spec_norm_state(p.nb_df);
    m.states_.push_back(std::move(state).value());
  }

  const std::size_t frame = ch * p.freq_bins;
  m.history_ = FrameQueue(std::max(p.lookahead, p.df_order), frame);
  m.aligned_ = FrameQueue(p.conv_lookahead + p.df_order, frame);
  m.spec_.assign(frame, Complex{});
  m.feat_erb_.assign(ch * p.nb_erb, 0.0F);
  m.feat_cplx_.assign(ch * p.nb_df, Complex{});
  m.feat_spec_.assign(ch * 2 * p.nb_df, 0.0F);
  return m;
}

namespace {

// The hop's share of the wall time outside the networks, written on every
// exit while timings are recorded.
class HopClock {
 public:
  explicit HopClock(HopTimings* sink) : sink_(sink) {
    if (!sink_) return;
    *sink_ = {};
    start_ = Clock::now();
  }
  ~HopClock() {
    if (sink_)
      sink_->front_end_us =
          micros_since(start_) - (sink_->encoder_us + sink_->erb_decoder_us + sink_->df_decoder_us);
  }
  HopClock(const HopClock&) = delete;
  HopClock& operator=(const HopClock&) = delete;

 private:
  HopTimings* sink_;
  Clock::time_point start_;
};

}  // namespace

Result<float> DfModel::process(std::span<const float> noisy, std::span<float> enhanced) {
  const std::size_t hop = params_.hop_size;
  if (noisy.size() != channels_ * hop || enhanced.size() != channels_ * hop)
    return Error("a hop needs " + std::to_string(channels_) + " rows of " + std::to_string(hop) + " samples");
  const HopClock clock(timings_);

  const Level level = measure(noisy);
  if (silent_run(level)) {
    std::fill(enhanced.begin(), enhanced.end(), 0.0F);
    return LSNR_FLOOR_DB;
  }
  if (level.peak > CLIPPING_PEAK && recording(spdlog::level::warn))
    log().warn("Possible clipping detected ({:.3f}).", level.peak);

  if (auto r = analyse(noisy); !r) return r.error();
  if (passes_through()) {
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    return LSNR_CEILING_DB;
  }
  if (auto r = compute_features(); !r) return r.error();
  auto lsnr = run_encoder();
  if (!lsnr) return lsnr.take_error();
  const Stages stages = choose_stages(*lsnr);
  auto gains = band_gains(stages, *lsnr);
  if (!gains) return gains.take_error();
  if (stages.deep_filter)
    if (auto r = run_df_decoder(); !r) return r.error();

  auto target = apply_gains_to_target(*gains);
  if (!target) return target.take_error();
  std::copy(target->begin(), target->end(), spec_.begin());
  if (stages.deep_filter) deep_filter();
  // The target frame as analysed, before any gain.
  const std::span<const Complex> noisy_target = history_.at(history_.len() - params_.lookahead - 1);
  if (stages.band_gains && tuning_.post_filter_enabled) post_filter_all(noisy_target);
  if (attenuation_factor_) limit_attenuation(noisy_target, *attenuation_factor_);
  if (auto r = synthesise(enhanced); !r) return r.error();
  return *lsnr;
}

DfModel::Level DfModel::measure(std::span<const float> noisy) {
  Level level;
  double sum_sq = 0.0;
  for (float x : noisy) {
    if (!std::isnan(x)) level.peak = std::max(level.peak, std::fabs(x));
    sum_sq += static_cast<double>(x) * x;
  }
  level.power = sum_sq / static_cast<double>(noisy.size());
  return level;
}

bool DfModel::silent_run(const Level& level) {
  skip_count_ = level.power < QUIET_POWER ? skip_count_ + 1 : 0;
  return skip_count_ > QUIET_SKIPS;
}

Result<void> DfModel::analyse(std::span<const float> noisy) {
  const std::size_t hop = params_.hop_size;
  for (std::size_t c = 0; c < channels_; ++c) {
    if (auto r = states_[c].analysis(noisy.subspan(c * hop, hop), row(spec_, c)); !r) return r;
  }
  aligned_.rotate_in(spec_);
  history_.rotate_in(spec_);
  return Ok{};
}

Result<void> DfModel::compute_features() {
  const ModelParams& p = params_;
  for (std::size_t c = 0; c < channels_; ++c) {
    auto erb_row = std::span(feat_erb_).subspan(c * p.nb_erb, p.nb_erb);
    auto cplx_row = std::span(feat_cplx_).subspan(c * p.nb_df, p.nb_df);
    if (auto r = states_[c].feat_erb(row(spec_, c), p.norm_alpha, erb_row); !r) return r;
    if (auto r = states_[c].feat_spec(row(spec_, c).first(p.nb_df), p.norm_alpha, cplx_row); !r) return r;
    // The encoder takes all real parts, then all imaginary parts.
    float* re = feat_spec_.data() + c * 2 * p.nb_df;
    float* im = re + p.nb_df;
    for (std::size_t f = 0; f < p.nb_df; ++f) {
      re[f] = cplx_row[f].real();
      im[f] = cplx_row[f].imag();
    }
  }
  return Ok{};
}

Result<void> DfModel::run_network(onnx::NetworkState& network, std::span<const std::span<const float>> in,
                                  std::span<const std::span<float>> out, double HopTimings::*slot) {
  if (!timings_) return network.run(in, out);
  const auto start = Clock::now();
  auto r = network.run(in, out);
  timings_->*slot = micros_since(start);
  return r;
}

Result<float> DfModel::run_encoder() {
  const std::array<std::span<const float>, 2> in{feat_erb_, feat_spec_};
  std::array<std::span<float>, ENC_OUTPUTS> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = enc_out_[i];
  if (auto r = run_network(*encoder_, in, out, &HopTimings::encoder_us); !r) return r.error();
  return enc_out_[ENC_LSNR].at(0);
}

DfModel::Stages DfModel::choose_stages(float lsnr) const {
  // Comparisons with NaN are false, so a NaN lsnr applies both stages.
  Stages s;
  s.band_gains = !(lsnr < params_.min_lsnr_db || lsnr > params_.max_lsnr_erb_db);
  s.deep_filter = s.band_gains && !(lsnr > params_.max_lsnr_df_db);
  if (recording(spdlog::level::trace))
    log().trace("Enhancing frame with lsnr {:>5.1f} dB. Applying stage 1: {} and stage 2: {}.", lsnr,
                s.band_gains, s.deep_filter);
  return s;
}

Result<DfModel::BandGains> DfModel::band_gains(const Stages& stages, float lsnr) {
  if (stages.band_gains) {
    if (!gains_shape_ok_) return Error("ERB decoder output: axes 1 and 2 must have size 1");
    const std::array<std::span<const float>, 5> in{enc_out_[ENC_EMB], enc_out_[ENC_E3], enc_out_[ENC_E2],
                                                   enc_out_[ENC_E1], enc_out_[ENC_E0]};
    const std::array<std::span<float>, 1> out{gains_};
    if (auto r = run_network(*erb_decoder_, in, out, &HopTimings::erb_decoder_us); !r) return r.error();
    return BandGains{gains_, gain_rows_, gain_len_};
  }
  if (lsnr < params_.min_lsnr_db) return BandGains{zero_gains_, channels_, params_.nb_erb};
  return BandGains{};
}

Result<void> DfModel::run_df_decoder() {
  const std::array<std::span<const float>, 2> in{enc_out_[ENC_EMB], enc_out_[ENC_C0]};
  const std::array<std::span<float>, 1> out{coefs_};
  if (auto r = run_network(*df_decoder_, in, out, &HopTimings::df_decoder_us); !r) return r;
  const std::size_t want = channels_ * params_.nb_df * params_.df_order * 2;
  if (coefs_.size() != want)
    return Error("DF decoder output has " + std::to_string(coefs_.size()) + " values, expected " +
                 std::to_string(want));
  return Ok{};
}

Result<std::span<Complex>> DfModel::apply_gains_to_target(const BandGains& gains) {
  // In place in the alignment queue: the frame that now has every frame the
  // networks look ahead to.
  std::span<Complex> target = aligned_.at(params_.df_order - 1);
  if (gains.rows == 0) {
    ++skip_count_;
    return target;
  }
  const auto widths = states_[0].erb_widths();
  for (std::size_t c = 0; c < channels_; ++c) {
    // Gains reduced across channels have one row for all.
    const std::size_t r = gains.rows < channels_ ? 0 : c;
    auto g = gains.values.subspan(r * gains.len, gains.len);
    if (auto res = apply_band_gains(row(target, c), g, widths); !res) return res.error();
  }
  skip_count_ = 0;
  return target;
}

void DfModel::deep_filter() {
  // The lowest bins rebuilt from the oldest df_order frames of the history,
  // each weighted by its own complex coefficient.
  const ModelParams& p = params_;
  const std::size_t frames = std::min(history_.len(), p.df_order);
  for (std::size_t c = 0; c < channels_; ++c) {
    Complex* out = spec_.data() + c * p.freq_bins;
    std::fill_n(out, p.nb_df, Complex{});
    const Complex* coefs = as_complex(std::span<const float>(coefs_)).data() + c * p.nb_df * p.df_order;
    for (std::size_t i = 0; i < frames; ++i) {
      const Complex* x = history_.at(i).data() + c * p.freq_bins;
      for (std::size_t f = 0; f < p.nb_df; ++f) {
        // Written out: the library product's NaN recovery is slow and never needed here.
        const Complex w = coefs[f * p.df_order + i];
        out[f] += Complex(x[f].real() * w.real() - x[f].imag() * w.imag(),
                          x[f].real() * w.imag() + x[f].imag() * w.real());
      }
    }
  }
}

void DfModel::post_filter_all(std::span<const Complex> noisy_target) {
  for (std::size_t c = 0; c < channels_; ++c)
    post_filter(noisy_target.subspan(c * params_.freq_bins, params_.freq_bins), row(spec_, c),
                tuning_.post_filter_strength);
}

void DfModel::limit_attenuation(std::span<const Complex> noisy_target, float factor) {
  // What the stages removed comes back up to `factor` of the noisy bin.
  for (std::size_t k = 0; k < spec_.size(); ++k)
    spec_[k] = spec_[k] * (1.0F - factor) + noisy_target[k] * factor;
}

Result<void> DfModel::synthesise(std::span<float> enhanced) {
  const std::size_t hop = params_.hop_size;
  for (std::size_t c = 0; c < channels_; ++c) {
    if (auto r = states_[c].synthesis(row(spec_, c), enhanced.subspan(c * hop, hop)); !r) return r;
  }
  return Ok{};
}

}  // namespace krv
