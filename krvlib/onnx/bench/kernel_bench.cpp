// The matrix products the networks spend their time in, by kernel table and
// against Eigen on the same data: one frame through a recurrent layer's input
// weights (1 x 512 by 512 x 768, the memory-bound case) and a pointwise
// convolution (64 x 64 by 64 x 32, the compute-bound case). Eigen runs on
// plain row-major float32 (it has no half-precision fast path).
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <random>
#include <vector>

#include "kernels.h"
#include "weights.h"

namespace krv::onnx {
namespace {

std::vector<float> random_values(std::size_t n) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Enough distinct weight matrices that they do not all stay in cache, as in a
// network (the three recurrent layers alone hold 7 MB of float32).
constexpr int COPIES = 6;

void BM_RowTimesWeights(benchmark::State& st) {
  const auto index = static_cast<std::size_t>(st.range(0) % 100);
  const auto format = static_cast<WeightFormat>(st.range(0) / 100);
  if (index >= available_kernels().size()) return st.SkipWithError("no such kernel table");
  const int k = 512, n = 768;
  const auto values = random_values(static_cast<std::size_t>(k) * n);
  std::vector<Weights> w;
  for (int c = 0; c < COPIES; ++c) w.emplace_back(values.data(), k, n, format);
  const auto a = random_values(k);
  std::vector<float> out(n);
  select_kernels(available_kernels()[index]);
  st.SetLabel(std::string(available_kernels()[index]->name) + (format == WeightFormat::Half   ? " half"
                                                               : format == WeightFormat::Int8 ? " int8"
                                                                                              : ""));
  for (auto _ : st)
    for (const auto& m : w) {
      m.gemm(1, a.data(), k, out.data(), n, false);
      benchmark::DoNotOptimize(out.data());
    }
  select_kernels(nullptr);
  st.SetBytesProcessed(st.iterations() * COPIES * k * n *
                       (format == WeightFormat::Half   ? 2
                        : format == WeightFormat::Int8 ? 1
                                                       : 4));
}

void BM_RowTimesWeightsEigen(benchmark::State& st) {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const int k = 512, n = 768;
  std::vector<Matrix> w(
      COPIES, Eigen::Map<const Matrix>(random_values(static_cast<std::size_t>(k) * n).data(), k, n));
  const Eigen::RowVectorXf a = Eigen::Map<const Eigen::RowVectorXf>(random_values(k).data(), k);
  Eigen::RowVectorXf out(n);
  for (auto _ : st)
    for (const auto& m : w) {
      out.noalias() = a * m;
      benchmark::DoNotOptimize(out.data());
    }
  st.SetBytesProcessed(st.iterations() * COPIES * k * n * 4);
}

void BM_PointwiseConv(benchmark::State& st) {
  const auto index = static_cast<std::size_t>(st.range(0));
  if (index >= available_kernels().size()) return st.SkipWithError("no such kernel table");
  const int m = 64, n = 32, k = 64;
  const auto w = random_values(static_cast<std::size_t>(m) * k),
             x = random_values(static_cast<std::size_t>(k) * n);
  std::vector<float> out(static_cast<std::size_t>(m) * n);
  const Kernels& kern = *available_kernels()[index];
  st.SetLabel(kern.name);
  for (auto _ : st) {
    kern.gemm(m, n, k, w.data(), k, x.data(), n, out.data(), n, false);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * m * n * k);
}

void BM_PointwiseConvEigen(benchmark::State& st) {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Matrix w = Eigen::Map<const Matrix>(random_values(64 * 64).data(), 64, 64);
  const Matrix x = Eigen::Map<const Matrix>(random_values(64 * 32).data(), 64, 32);
  Matrix out(64, 32);
  for (auto _ : st) {
    out.noalias() = w * x;
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * 64 * 32 * 64);
}

void tables(benchmark::internal::Benchmark* b) {
  for (std::size_t k = 0; k < available_kernels().size(); ++k) b->Arg(static_cast<int>(k));
}
// Plus 100 for half-precision weights, 200 for 8-bit ones.
void tables_and_formats(benchmark::internal::Benchmark* b) {
  for (int f : {0, 100, 200})
    for (std::size_t k = 0; k < available_kernels().size(); ++k) b->Arg(f + static_cast<int>(k));
}

BENCHMARK(BM_RowTimesWeights)->Apply(tables_and_formats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowTimesWeightsEigen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointwiseConv)->Apply(tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointwiseConvEigen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace krv::onnx
