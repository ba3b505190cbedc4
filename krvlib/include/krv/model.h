// The streaming noise model: three networks run one frame per hop, the
// spectral front end of every channel, and the frame queues that give the
// model its look-ahead.
//
// Lifecycle: DfModel::create (slow, allocates, returns errors) then
// DfModel::process once per hop. After creation process never allocates,
// locks or blocks; its diagnostic records are formatted only when a sink is
// attached to the core's logger. There is no reset: a clean state is a new
// model built from a freshly read archive.
//
// Threads: one thread at a time; a DfModel may be moved between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "krv/archive.h"
#include "krv/onnx/network.h"
#include "krv/params.h"
#include "krv/result.h"
#include "krv/spectral.h"

namespace krv {

namespace onnx {
class NetworkState;
}

struct ModelTuning {
  std::size_t channels = 1;
  float post_filter_strength = 0.02F;
  float attenuation_limit_db = 100.0F;  // sign ignored; 100 or more: no limit
  // How the ERB decoder's gains are combined across channels.
  onnx::OutputReduction mask_reduction = onnx::OutputReduction::Mean;
  bool post_filter_enabled = false;
  // How the networks keep their large weight matrices: half precision or 8-bit
  // integers read a half or a quarter of the memory per hop, at a deviation
  // the tests bound (float32 is the reference).
  onnx::WeightFormat weight_format = onnx::WeightFormat::Float32;
};

// The linear gain floor for an attenuation limit in dB (absent: no limit).
// Emits the limit's record.
std::optional<float> attenuation_factor_for(float attenuation_limit_db);

// Attenuates further the bins that the enhancement already attenuated, over
// the first 4 * floor(L / 4) bins (L: the shorter length).
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

// Wall time of the parts of one hop, for benchmarks; networks that did not
// run in that hop read 0.
struct HopTimings {
  double front_end_us = 0;
  double encoder_us = 0;
  double erb_decoder_us = 0;
  double df_decoder_us = 0;
};

class DfModel {
 public:
  static Result<DfModel> create(ModelArchive archive, const ModelTuning& tuning);

  // One hop: `noisy` and `enhanced` hold channels rows of hop_size samples,
  // row after row. Returns the newest frame's local SNR estimate in dB.
  // Network errors are returned; the states already advanced stay advanced.
  Result<float> process(std::span<const float> noisy, std::span<float> enhanced);

  const ModelParams& params() const { return params_; }
  std::size_t channels() const { return channels_; }
  std::optional<float> attenuation_factor() const { return attenuation_factor_; }

  // While set, every process call writes its timings here.
  void record_timings(HopTimings* sink) { timings_ = sink; }

  DfModel(DfModel&&) noexcept;
  DfModel& operator=(DfModel&&) noexcept;
  ~DfModel();

 private:
  // The model's tests read its queues and counters through this.
  friend struct DfModelInspector;

  // Fixed-length first-in-first-out queue of spectrum frames (channels x
  // freq_bins each) over one preallocated block.
  class FrameQueue {
   public:
    FrameQueue() = default;
    FrameQueue(std::size_t frames, std::size_t frame_size)
        : data_(frames * frame_size), frames_(frames), frame_size_(frame_size) {}
    std::size_t len() const { return frames_; }
    std::span<Complex> at(std::size_t i) {
      return {data_.data() + ((head_ + i) % frames_) * frame_size_, frame_size_};
    }
    // Drops the oldest frame and appends a copy of `frame` as the newest.
    void rotate_in(std::span<const Complex> frame);

   private:
    std::vector<Complex> data_;
    std::size_t frames_ = 0;
    std::size_t frame_size_ = 0;
    std::size_t head_ = 0;
  };

  DfModel() = default;
  std::span<Complex> row(std::span<Complex> frame, std::size_t c) const {
    return frame.subspan(c * params_.freq_bins, params_.freq_bins);
  }

  // The steps of one hop, in the order process takes them.
  struct Level {
    float peak = 0.0F;   // largest magnitude, NaN ignored
    double power = 0.0;  // mean square
  };
  struct Stages {
    bool band_gains = false;   // stage 1
    bool deep_filter = false;  // stage 2
  };
  // Gains of `rows` rows of `len` bands; no rows: no gains this hop.
  struct BandGains {
    std::span<const float> values;
    std::size_t rows = 0;
    std::size_t len = 0;
  };
  static Level measure(std::span<const float> noisy);
  bool silent_run(const Level& level);
  Result<void> analyse(std::span<const float> noisy);
  bool passes_through() const { return attenuation_factor_ && *attenuation_factor_ == 1.0F; }
  Result<void> compute_features();
  Result<float> run_encoder();
  Stages choose_stages(float lsnr) const;
  Result<BandGains> band_gains(const Stages& stages, float lsnr);
  Result<void> run_df_decoder();
  Result<std::span<Complex>> apply_gains_to_target(const BandGains& gains);
  void deep_filter();
  void post_filter_all(std::span<const Complex> noisy_target);
  void limit_attenuation(std::span<const Complex> noisy_target, float factor);
  Result<void> synthesise(std::span<float> enhanced);
  // Runs one network, timed into `slot` while timings are recorded.
  Result<void> run_network(onnx::NetworkState& network, std::span<const std::span<const float>> in,
                           std::span<const std::span<float>> out, double HopTimings::*slot);

  ModelParams params_;
  std::size_t channels_ = 1;
  ModelTuning tuning_;
  std::optional<float> attenuation_factor_;

  std::unique_ptr<onnx::NetworkState> encoder_;
  std::unique_ptr<onnx::NetworkState> erb_decoder_;
  std::unique_ptr<onnx::NetworkState> df_decoder_;
  std::vector<SpectralState> states_;

  FrameQueue history_;              // noisy spectra as analysed
  FrameQueue aligned_;              // the same spectra; the target entry receives the gains
  std::vector<Complex> spec_;       // current spectrum [channels][freq_bins]
  std::vector<float> feat_erb_;     // [channels][nb_erb]
  std::vector<Complex> feat_cplx_;  // [channels][nb_df]
  std::vector<float> feat_spec_;    // [channels][2][nb_df], the encoder's layout
  // Encoder outputs in contract order: e0, e1, e2, e3, emb, c0, lsnr.
  std::vector<std::vector<float>> enc_out_;
  std::vector<float> gains_;
  std::vector<float> zero_gains_;  // [channels][nb_erb], for silenced frames
  std::vector<float> coefs_;
  std::size_t gain_rows_ = 0;
  std::size_t gain_len_ = 0;
  bool gains_shape_ok_ = false;
  std::size_t skip_count_ = 0;
  HopTimings* timings_ = nullptr;
};

}  // namespace krv
