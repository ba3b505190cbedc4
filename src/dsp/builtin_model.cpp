// The one place where the built-in noise model is built, with the
// application's fixed tuning.
#include "dsp/builtin_model.h"

#include "dsp/denoiser.h"

namespace calvane::dsp {
namespace {

class KorvalinModel final : public HopModel {
 public:
  explicit KorvalinModel(krv::DfModel model) : model_(std::move(model)) {}

  ModelInfo info() const override {
    const auto& p = model_.params();
    return {p.hop_size, p.fft_size, static_cast<std::uint32_t>(p.sr), p.lookahead};
  }
  krv::Result<float> process(std::span<const float> noisy, std::span<float> enhanced) override {
    return model_.process(noisy, enhanced);
  }

 private:
  krv::DfModel model_;
};

}  // namespace

krv::ModelTuning application_tuning() {
  krv::ModelTuning t;
  // A quarter of the memory read per hop; the enhanced audio stays ~58 dB
  // from the float32 model's and the evaluation scores do not move.
  t.weight_format = krv::onnx::WeightFormat::Int8;
  // Deepens what the gains already cut: on the evaluation's unseen split
  // DNSMOS OVRL +0.027 and BAK +0.067 against RNNoise, SIG -0.004, SI-SDR
  // and the damage to clean speech unchanged. A strength of 0.05 bought
  // little more and cost the voice at -5 dB.
  t.post_filter_enabled = true;
  return t;
}

krv::Result<std::unique_ptr<HopModel>> make_model(krv::ModelArchive archive, const krv::ModelTuning& tuning) {
  auto model = krv::DfModel::create(std::move(archive), tuning);
  if (!model) return model.take_error();
  return std::unique_ptr<HopModel>(std::make_unique<KorvalinModel>(std::move(model).value()));
}

krv::Result<std::unique_ptr<HopModel>> make_builtin_model() {
  auto archive = krv::ModelArchive::embedded();
  if (!archive) return archive.take_error();
  return make_model(std::move(archive).value(), application_tuning());
}

}  // namespace calvane::dsp
