// One hop of the enhancement with the built-in model, split into the front
// end (analysis, features, stages, synthesis) and the three networks; and
// building the model from the built-in archive, as the denoiser does at
// every engine start and model reset. Run pinned to one core:
//   taskset -c 1 build/bench/krv_model_bench
#include <benchmark/benchmark.h>
#include <embedded/korvalin3_archive.h>

#include <cmath>
#include <vector>

#include "krv/archive.h"
#include "krv/model.h"

namespace {

std::vector<float> noisy_tones(std::size_t n) {
  std::vector<float> x(n);
  unsigned seed = 7;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    seed = seed * 1664525U + 1013904223U;
    x[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 180.0 * t) * (1 + std::sin(2 * M_PI * 3.0 * t)) +
                              0.02 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
  }
  return x;
}

void BM_Hop(benchmark::State& state) {
  auto model = krv::DfModel::create(krv::ModelArchive::embedded().value(), krv::ModelTuning{}).value();
  const std::size_t hop = model.params().hop_size;
  const auto audio = noisy_tones(hop * 1000);
  std::vector<float> out(hop);
  krv::HopTimings t;
  model.record_timings(&t);
  double front = 0, networks = 0;
  std::size_t h = 0;
  for (auto _ : state) {
    auto r = model.process(std::span(audio).subspan((h++ % 1000) * hop, hop), out);
    benchmark::DoNotOptimize(r);
    front += t.front_end_us;
    networks += t.encoder_us + t.erb_decoder_us + t.df_decoder_us;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["front_end_us"] = front / n;
  state.counters["networks_us"] = networks / n;
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(hop) / static_cast<double>(model.params().sr),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Hop)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Building the model again from an unchanged archive, what a device change
// pays: the networks come from the cache. The first build in a process is
// `calvane-cli bench`'s model_load_ms.
void BM_ModelRebuild(benchmark::State& state) {
  for (auto _ : state) {
    auto model = krv::DfModel::create(krv::ModelArchive::embedded().value(), krv::ModelTuning{});
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_ModelRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

namespace {

// The part of a first model load that is reading (gunzip, untar, INI) the
// archive; embedded() itself keeps what it read once.
void BM_ArchiveRead(benchmark::State& state) {
  for (auto _ : state) {
    auto archive = krv::ModelArchive::read(embedded::korvalin3_archive());
    benchmark::DoNotOptimize(archive);
  }
}
BENCHMARK(BM_ArchiveRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
