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
      {{4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}}};
  for (auto [from, to] : erb_wiring) {
    if (enc_outs[from].size() != erb_ins[to].size())
      return Error("encoder output " + enc_outs[from].name + " does not fit the ERB decoder input " +
                   erb_ins[to].name);
  }
  if (enc_outs[4].size() != df_ins[0].size() || enc_outs[5].size() != df_ins[1].size())
    return Error("encoder outputs emb and c0 do not fit the DF decoder");
  for (const auto& o : enc_outs) m.enc_out_.emplace_back(o.size(), 0.0F);

  if (enc_outs[6].size() == 0) return Error("the encoder's lsnr output is empty");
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

Result<float> DfModel::process(std::span<const float> noisy, std::span<float> enhanced) {
  const ModelParams& p = params_;
  const std::size_t hop = p.hop_size;
  if (noisy.size() != channels_ * hop || enhanced.size() != channels_ * hop)
    return Error("a hop needs " + std::to_string(channels_) + " rows of " + std::to_string(hop) + " samples");
  const auto t_start = timings_ ? Clock::now() : Clock::time_point{};
  double network_us = 0;
  if (timings_) *timings_ = {};

  // Level check and silence run.
  float peak = 0.0F;
  double sum_sq = 0.0;
  for (float x : noisy) {
    if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    sum_sq += static_cast<double>(x) * x;
  }
  const double power = sum_sq / static_cast<double>(noisy.size());
  skip_count_ = power < 1e-7 ? skip_count_ + 1 : 0;
  if (skip_count_ > 5) {
    std::fill(enhanced.begin(), enhanced.end(), 0.0F);
    return -15.0F;
  }
  if (peak > 0.9999F && recording(spdlog::level::warn))
    log().warn("Possible clipping detected ({:.3f}).", peak);

  // Analysis into the current spectrum, whose copies advance both queues.
  for (std::size_t c = 0; c < channels_; ++c) {
    if (auto r = states_[c].analysis(noisy.subspan(c * hop, hop), row(spec_, c)); !r) return r.error();
  }
  aligned_.rotate_in(spec_);
  history_.rotate_in(spec_);

  if (attenuation_factor_ && *attenuation_factor_ == 1.0F) {
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    return 35.0F;
  }

  // Features, with the complex ones rearranged to all real parts, then all imaginary.
  for (std::size_t c = 0; c < channels_; ++c) {
    auto erb_row = std::span(feat_erb_).subspan(c * p.nb_erb, p.nb_erb);
    auto cplx_row = std::span(feat_cplx_).subspan(c * p.nb_df, p.nb_df);
    if (auto r = states_[c].feat_erb(row(spec_, c), p.norm_alpha, erb_row); !r) return r.error();
    if (auto r = states_[c].feat_spec(row(spec_, c).first(p.nb_df), p.norm_alpha, cplx_row); !r)
      return r.error();
    float* re = feat_spec_.data() + c * 2 * p.nb_df;
    float* im = re + p.nb_df;
    for (std::size_t f = 0; f < p.nb_df; ++f) {
      re[f] = cplx_row[f].real();
      im[f] = cplx_row[f].imag();
    }
  }

  auto t_net = timings_ ? Clock::now() : Clock::time_point{};
  {
    const std::array<std::span<const float>, 2> in{feat_erb_, feat_spec_};
    std::array<std::span<float>, 7> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = enc_out_[i];
    if (auto r = encoder_->run(in, out); !r) return r.error();
  }
  if (timings_) network_us += timings_->encoder_us = micros_since(t_net);
  const float lsnr = enc_out_[6].at(0);
  const auto& e0 = enc_out_[0];
  const auto& e1 = enc_out_[1];
  const auto& e2 = enc_out_[2];
  const auto& e3 = enc_out_[3];
  const auto& emb = enc_out_[4];
  const auto& c0 = enc_out_[5];

  // Comparisons with NaN are false, so a NaN lsnr applies both stages.
  const bool stage1 = !(lsnr < tuning_.min_lsnr_db || lsnr > tuning_.max_lsnr_erb_db);
  const bool stage2 = stage1 && !(lsnr > tuning_.max_lsnr_df_db);
  if (recording(spdlog::level::trace))
    log().trace("Enhancing frame with lsnr {:>5.1f} dB. Applying stage 1: {} and stage 2: {}.", lsnr, stage1,
                stage2);

  std::size_t gain_rows = 0;  // 0: no gains
  std::span<const float> gains;
  std::size_t gain_len = p.nb_erb;
  if (stage1) {
    if (!gains_shape_ok_) return Error("ERB decoder output: axes 1 and 2 must have size 1");
    t_net = timings_ ? Clock::now() : Clock::time_point{};
    const std::array<std::span<const float>, 5> in{emb, e3, e2, e1, e0};
    const std::array<std::span<float>, 1> out{gains_};
    if (auto r = erb_decoder_->run(in, out); !r) return r.error();
    if (timings_) network_us += timings_->erb_decoder_us = micros_since(t_net);
    gain_rows = gain_rows_;
    gains = gains_;
    gain_len = gain_len_;
  } else if (lsnr < tuning_.min_lsnr_db) {
    gain_rows = channels_;
    gains = zero_gains_;
  }

  bool have_coefs = false;
  if (stage2) {
    t_net = timings_ ? Clock::now() : Clock::time_point{};
    const std::array<std::span<const float>, 2> in{emb, c0};
    const std::array<std::span<float>, 1> out{coefs_};
    if (auto r = df_decoder_->run(in, out); !r) return r.error();
    if (timings_) network_us += timings_->df_decoder_us = micros_since(t_net);
    if (coefs_.size() != channels_ * p.nb_df * p.df_order * 2)
      return Error("DF decoder output has " + std::to_string(coefs_.size()) + " values, expected " +
                   std::to_string(channels_ * p.nb_df * p.df_order * 2));
    have_coefs = true;
  }

  // Stage 1 on the target frame, in place in the alignment queue.
  std::span<Complex> target = aligned_.at(p.df_order - 1);
  const auto widths = states_[0].erb_widths();
  if (gain_rows > 0) {
    for (std::size_t c = 0; c < channels_; ++c) {
      const std::size_t r = gain_rows < channels_ ? 0 : c;
      auto g = gains.subspan(r * gain_len, gain_len);
      if (auto res = apply_band_gains(row(target, c), g, widths); !res) return res.error();
    }
    skip_count_ = 0;
  } else {
    ++skip_count_;
  }
  std::copy(target.begin(), target.end(), spec_.begin());

  if (have_coefs) {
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

  std::span<Complex> reference = history_.at(std::max(p.lookahead, p.df_order) - p.lookahead - 1);
  if (stage1 && tuning_.post_filter_enabled) {
    for (std::size_t c = 0; c < channels_; ++c)
      post_filter(row(reference, c), row(spec_, c), tuning_.post_filter_strength);
  }
  if (attenuation_factor_) {
    const float a = *attenuation_factor_;
    for (std::size_t k = 0; k < spec_.size(); ++k) spec_[k] = spec_[k] * (1.0F - a) + reference[k] * a;
  }

  for (std::size_t c = 0; c < channels_; ++c) {
    if (auto r = states_[c].synthesis(row(spec_, c), enhanced.subspan(c * hop, hop)); !r) return r.error();
  }
  if (timings_) timings_->front_end_us = micros_since(t_start) - network_us;
  return lsnr;
}

}  // namespace krv
