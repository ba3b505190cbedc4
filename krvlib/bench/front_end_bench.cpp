// Per-hop cost of the spectral front end at the model's sizes (48 kHz, 960-point
// transform, 480-sample hop: a 10 ms budget), and the cost of reading a model.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive_builder.h"
#include "krv/archive.h"
#include "krv/params.h"
#include "krv/spectral.h"

namespace {

struct Hop {
  krv::SpectralState state = krv::SpectralState::create(48000, 960, 480, 32, 2).value();
  std::vector<float> input = std::vector<float>(480);
  std::vector<float> output = std::vector<float>(480);
  std::vector<float> erb = std::vector<float>(32);
  std::vector<float> gains = std::vector<float>(32, 0.8F);
  std::vector<krv::Complex> spectrum = std::vector<krv::Complex>(481);
  std::vector<krv::Complex> features = std::vector<krv::Complex>(96);
  Hop() {
    state.init_erb_norm_state();
    state.init_spec_norm_state(96);
    std::mt19937 rng(1);
    std::normal_distribution<float> d(0.0F, 0.1F);
    for (float& x : input) x = d(rng);
    (void)state.analysis(input, spectrum);
  }
};

void BM_analysis(benchmark::State& s) {
  Hop h;
  for (auto _ : s) {
    (void)h.state.analysis(h.input, h.spectrum);
    benchmark::DoNotOptimize(h.spectrum.data());
  }
}
BENCHMARK(BM_analysis);

void BM_feat_erb_and_feat_spec(benchmark::State& s) {
  Hop h;
  for (auto _ : s) {
    (void)h.state.feat_erb(h.spectrum, 0.99F, h.erb);
    (void)h.state.feat_spec(h.spectrum, 0.99F, h.features);
    benchmark::DoNotOptimize(h.erb.data());
    benchmark::DoNotOptimize(h.features.data());
  }
}
BENCHMARK(BM_feat_erb_and_feat_spec);

void BM_apply_band_gains(benchmark::State& s) {
  Hop h;
  std::vector<float> unity(32, 1.0F);  // keeps the spectrum from decaying over the iterations
  for (auto _ : s) {
    (void)krv::apply_band_gains(h.spectrum, unity, h.state.erb_widths());
    benchmark::DoNotOptimize(h.spectrum.data());
  }
}
BENCHMARK(BM_apply_band_gains);

void BM_synthesis(benchmark::State& s) {
  Hop h;
  for (auto _ : s) {
    (void)h.state.synthesis(h.spectrum, h.output);
    benchmark::DoNotOptimize(h.output.data());
  }
}
BENCHMARK(BM_synthesis);

// Everything the front end does in one hop; the budget is 10 ms.
void BM_front_end_hop(benchmark::State& s) {
  Hop h;
  for (auto _ : s) {
    (void)h.state.analysis(h.input, h.spectrum);
    (void)h.state.feat_erb(h.spectrum, 0.99F, h.erb);
    (void)h.state.feat_spec(h.spectrum, 0.99F, h.features);
    (void)krv::apply_band_gains(h.spectrum, h.gains, h.state.erb_widths());
    (void)h.state.synthesis(h.spectrum, h.output);
    benchmark::DoNotOptimize(h.output.data());
  }
}
BENCHMARK(BM_front_end_hop);

void BM_embedded_archive_and_params(benchmark::State& s) {
  for (auto _ : s) {
    auto archive = krv::ModelArchive::embedded();
    auto params = krv::ModelParams::read(archive->config);
    benchmark::DoNotOptimize(params->sr);
  }
}
BENCHMARK(BM_embedded_archive_and_params)->Unit(benchmark::kMillisecond);

// An archive with members of the trained model's sizes, filled with random
// float32 weights (which gzip barely shrinks, like real ones), for when the
// built-in archive is still a small stand-in.
void BM_model_sized_archive_and_params(benchmark::State& s) {
  std::mt19937 rng(2);
  std::normal_distribution<float> weight(0.0F, 0.1F);
  auto random_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i + sizeof(float) <= n; i += sizeof(float)) {
      const float w = weight(rng);
      std::memcpy(&out[i], &w, sizeof w);
    }
    return out;
  };
  const auto bytes = krv::testing::make_archive({{"tmp/export/enc.onnx", random_bytes(1954042)},
                                                 {"tmp/export/erb_dec.onnx", random_bytes(3292397)},
                                                 {"tmp/export/df_dec.onnx", random_bytes(3340803)},
                                                 {"tmp/export/config.ini", krv::testing::fixture_config()}});
  for (auto _ : s) {
    auto archive = krv::ModelArchive::read(bytes);
    auto params = krv::ModelParams::read(archive->config);
    benchmark::DoNotOptimize(params->sr);
  }
  s.counters["archive_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_model_sized_archive_and_params)->Unit(benchmark::kMillisecond);

}  // namespace
