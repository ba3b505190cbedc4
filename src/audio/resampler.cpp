#include "audio/resampler.h"

#include <algorithm>

namespace calvane::audio {

float drift_step(float base_step, std::size_t fill, float prefill) {
  const float e = std::clamp((static_cast<float>(fill) - prefill) * DRIFT_GAIN, -DRIFT_LIMIT, DRIFT_LIMIT);
  return base_step * (1.0f + e);
}

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : base_step_(static_cast<float>(input_rate) / static_cast<float>(output_rate)),
      step_(base_step_) {
  pending_.reserve(PENDING_LIMIT);
}

void Resampler::run(std::vector<float>& batch) {
  batch.clear();
  const std::size_t n = pending_.size();
  std::size_t i = 0;
  for (;;) {
    i = static_cast<std::size_t>(phase_);
    if (i + 1 >= n) break;
    const float f = phase_ - static_cast<float>(i);
    batch.push_back((1.0f - f) * pending_[i] + f * pending_[i + 1]);
    phase_ += step_;
  }
  // With a step above 2 the read position can land beyond the end of
  // pending; the excess carries into the next call.
  const std::size_t consumed = std::min(i, n);
  if (consumed > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    phase_ -= static_cast<float>(consumed);
  }
}

}  // namespace calvane::audio
