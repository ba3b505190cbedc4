#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace calvane::audio {
namespace {

constexpr std::size_t PHASES = 256;
constexpr std::size_t BASE_HALF = 16;
constexpr double KAISER_BETA = 8.0;

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// Eight lanes, read from unaligned floats.
using Lanes = float __attribute__((vector_size(32), aligned(4), may_alias));

// Every output `pending` allows from `position` on, by `step`, into `out`;
// the count, with `position` advanced past them. Each output blends the two
// tabulated rows around its fraction.
[[gnu::always_inline]] inline std::size_t interpolate(const float* table, std::size_t taps,
                                                      std::size_t phases, const float* pending, std::size_t n,
                                                      double& position, float step, float* out) {
  const std::size_t half = taps / 2;
  std::size_t made = 0;
  for (;;) {
    const auto i = static_cast<std::size_t>(position);
    if (i + half >= n) break;
    const double scaled = (position - static_cast<double>(i)) * static_cast<double>(phases);
    const auto p = std::min(static_cast<std::size_t>(scaled), phases - 1);
    const float w = static_cast<float>(scaled - static_cast<double>(p));
    const float* row0 = table + p * taps;
    const float* row1 = row0 + taps;
    const float* x = pending + i + 1 - half;
    Lanes a = {}, b = {};
    for (std::size_t k = 0; k < taps; k += 8) {
      const Lanes xs = *reinterpret_cast<const Lanes*>(x + k);
      a += *reinterpret_cast<const Lanes*>(row0 + k) * xs;
      b += *reinterpret_cast<const Lanes*>(row1 + k) * xs;
    }
    const Lanes blend = a + w * (b - a);
    out[made++] =
        ((blend[0] + blend[4]) + (blend[1] + blend[5])) + ((blend[2] + blend[6]) + (blend[3] + blend[7]));
    position += static_cast<double>(step);
  }
  return made;
}

using Interpolator = std::size_t (*)(const float*, std::size_t, std::size_t, const float*, std::size_t,
                                     double&, float, float*);

std::size_t interpolate_baseline(const float* table, std::size_t taps, std::size_t phases,
                                 const float* pending, std::size_t n, double& position, float step,
                                 float* out) {
  return interpolate(table, taps, phases, pending, n, position, step, out);
}

// The same built for AVX2 with FMA, where the processor has them: a hop then
// costs a few microseconds more than linear interpolation did, not 30. Picked
// at run time rather than by the loader (an ifunc resolver runs before the
// sanitizers' runtime is up).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("avx2,fma")]] std::size_t interpolate_avx2(const float* table, std::size_t taps,
                                                         std::size_t phases, const float* pending,
                                                         std::size_t n, double& position, float step,
                                                         float* out) {
  return interpolate(table, taps, phases, pending, n, position, step, out);
}

Interpolator pick_interpolator() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &interpolate_avx2
                                                                         : &interpolate_baseline;
}
#else
Interpolator pick_interpolator() { return &interpolate_baseline; }
#endif

}  // namespace

float drift_step(float base_step, std::size_t fill, float prefill) {
  const float e = std::clamp((static_cast<float>(fill) - prefill) * DRIFT_GAIN, -DRIFT_LIMIT, DRIFT_LIMIT);
  return base_step * (1.0f + e);
}

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : base_step_(static_cast<float>(input_rate) / static_cast<float>(output_rate)), step_(base_step_) {
  // Falling rates need the cutoff at the output's Nyquist frequency, and a
  // kernel as much wider; the top of the drift range is allowed for. Equal
  // rates keep the full band: the drift's half percent folds nothing audible.
  const double slowest = static_cast<double>(base_step_) * (1.0 + DRIFT_LIMIT);
  const double cutoff = base_step_ > 1.0f ? 1.0 / slowest : 1.0;  // of the input's Nyquist frequency
  half_ = BASE_HALF;
  if (cutoff < 1.0) half_ = (static_cast<std::size_t>(std::ceil(BASE_HALF / cutoff)) + 3) / 4 * 4;
  const std::size_t taps = 2 * half_;
  table_.assign((PHASES + 1) * taps, 0.0f);
  const double i0_beta = bessel_i0(KAISER_BETA);
  for (std::size_t p = 0; p <= PHASES; ++p) {
    const double frac = static_cast<double>(p) / PHASES;
    std::vector<double> row(taps);
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      // Distance from the read position to the input sample under tap k.
      const double x = static_cast<double>(k) - static_cast<double>(half_ - 1) - frac;
      const double t = x / static_cast<double>(half_);
      if (std::abs(t) >= 1.0) continue;
      const double arg = cutoff * x;
      // At whole distances with the full band, the interpolator passes the
      // samples themselves: exact zeros, not sin(pi k) rounding.
      double sinc = 1.0;
      if (cutoff == 1.0 && frac == 0.0) sinc = x == 0.0 ? 1.0 : 0.0;
      else if (arg != 0.0) sinc = std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      row[k] = sinc * bessel_i0(KAISER_BETA * std::sqrt(1.0 - t * t)) / i0_beta;
      sum += row[k];
    }
    for (std::size_t k = 0; k < taps; ++k) table_[p * taps + k] = static_cast<float>(row[k] / sum);
  }
  pending_.reserve(PENDING_LIMIT + taps);
  pending_.assign(half_ - 1, 0.0f);
  position_ = static_cast<double>(half_ - 1);
}

void Resampler::run(std::vector<float>& batch) {
  const std::size_t n = pending_.size();
  // Room for every output this call can give; trimmed to the count made.
  const double reach = static_cast<double>(n) - static_cast<double>(half_) - position_;
  batch.resize(reach > 0.0 ? static_cast<std::size_t>(reach / static_cast<double>(step_)) + 2 : 0);
  static const Interpolator interpolate_best = pick_interpolator();
  batch.resize(
      interpolate_best(table_.data(), 2 * half_, PHASES, pending_.data(), n, position_, step_, batch.data()));
  // Keep the kernel's reach behind the read position; with a step above two
  // the position can pass the end, and the excess carries into the next call.
  const std::size_t consumed = std::min(static_cast<std::size_t>(position_) + 1 - half_, n);
  if (consumed > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    position_ -= static_cast<double>(consumed);
  }
}

}  // namespace calvane::audio
