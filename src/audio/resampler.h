// Band-limited rate conversion from the input rate to the output rate, with a
// step trimmed now and then to hold the output ring's fill near the prefill.
// Each output sample is a windowed-sinc interpolation (Kaiser window, 32 taps
// at equal or rising rates, a wider kernel with its cutoff lowered when the
// rate falls) between two of 256 tabulated fractional positions: the step's
// small trims keep the read position between samples all the time, and
// linear interpolation there is a low-pass filter that dulls the treble.
// Engine thread only; allocates only when a turn brings a burst.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace calvane::audio {

inline constexpr std::size_t PENDING_LIMIT = 16384;
inline constexpr float DRIFT_GAIN = 0.000002f;  // relative step change per sample of fill error
inline constexpr float DRIFT_LIMIT = 0.005f;    // at most half a percent either way

// The step for a measured output fill: a fuller ring gives a larger step, so
// fewer output samples per input sample.
float drift_step(float base_step, std::size_t fill, float prefill);

class Resampler {
 public:
  Resampler(std::uint32_t input_rate, std::uint32_t output_rate);

  // Room left in `pending` before the drain limit.
  std::size_t room() const { return PENDING_LIMIT - std::min(PENDING_LIMIT, pending_.size()); }
  void append(float sample) { pending_.push_back(sample); }

  // Fills `batch` (emptied first) with every output sample the pending input
  // allows: output k reads input position k * step. The kernel's half width
  // of input beyond the read position stays for the next call (the output
  // waits for delay() input samples), and the read position keeps its
  // fraction, so the output is continuous across calls.
  void run(std::vector<float>& batch);

  // Frees the pending input (at engine shutdown).
  void release() { pending_ = {}; }

  void correct_drift(std::size_t fill, float prefill) { step_ = drift_step(base_step_, fill, prefill); }

  float base_step() const { return base_step_; }
  float step() const { return step_; }
  std::size_t pending() const { return pending_.size(); }
  // Input samples the output lags by.
  std::size_t delay() const { return half_; }

 private:
  float base_step_;
  float step_;
  std::size_t half_;          // taps on each side of the read position
  std::vector<float> table_;  // one row of 2 * half_ taps per tabulated fraction
  double position_;           // read position within pending_
  std::vector<float> pending_;
};

}  // namespace calvane::audio
