// The spectral front end: STFT analysis and overlap-add synthesis with a
// power-complementary window, the ERB band layout, and the two normalised
// feature vectors the encoder reads.
//
// Ownership and threads: a SpectralState owns all its buffers and FFT plans;
// it is used by one thread at a time and may be moved between threads. The
// per-hop functions (analysis, feat_erb, feat_spec, synthesis,
// apply_band_gains) never allocate on success and never throw.
//
// The Python reference of the same pipeline lives in train/korvalin/features.py
// and must stay numerically in step with this file (the parity test checks it).
#pragma once

#include <cassert>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "krv/result.h"

namespace krv {

// One spectrum bin: real part first, then imaginary, two contiguous floats, so
// a spectrum of n bins is also a float array of 2n values.
using Complex = std::complex<float>;

// A float tensor whose last axis is (re, im) seen as bins, and back; the
// layout of std::complex<float> is guaranteed to be two floats.
inline std::span<Complex> as_complex(std::span<float> floats) {
  assert(floats.size() % 2 == 0);
  return {reinterpret_cast<Complex*>(floats.data()), floats.size() / 2};
}
inline std::span<const Complex> as_complex(std::span<const float> floats) {
  assert(floats.size() % 2 == 0);
  return {reinterpret_cast<const Complex*>(floats.data()), floats.size() / 2};
}

// Band widths (in bins, lowest band first) of nb_bands ERB bands over the
// fft_size/2 + 1 bins; they sum to fft_size/2 + 1. Fails when nb_bands is 0 or
// the minimum widths alone need more bins than the spectrum has.
Result<std::vector<std::size_t>> erb_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                            std::size_t min_nb_freqs);

// Multiplies both parts of every bin of band b by gains[b], for the bands that
// both gains and erb_widths have. Fails (without touching the bins past the
// end) when the layout reaches beyond the spectrum.
Result<void> apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains,
                              std::span<const std::size_t> erb_widths);

class SpectralState {
 public:
  // Plans the transforms and makes every buffer. Requires fft_size >= 2 * hop_size
  // ("assertion failed: hop_size * 2 <= fft_size"), hop_size >= 1 and an even
  // fft_size.
  static Result<SpectralState> create(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                                      std::size_t nb_bands, std::size_t min_nb_freqs);

  SpectralState(SpectralState&&) noexcept;
  SpectralState& operator=(SpectralState&&) noexcept;
  ~SpectralState();

  // Linear ramps: -60 dB (lowest band) to -90 dB (highest), and 0.001 (bin 0)
  // to 0.0001 (bin nb_df - 1). Each replaces the previous state.
  void init_erb_norm_state();
  void init_spec_norm_state(std::size_t nb_df);

  // One hop of input (hop_size samples; a shorter hop is padded with zeros)
  // into a spectrum of exactly freq_bins bins ("FFT forward failed" otherwise).
  Result<void> analysis(std::span<const float> input, std::span<Complex> output);

  // A spectrum of exactly freq_bins bins into one hop of output (written as far
  // as output reaches, at most hop_size samples). The imaginary parts of the DC
  // and Nyquist bins are ignored. The spectrum is only read.
  Result<void> synthesis(std::span<const Complex> spectrum, std::span<float> output);

  // ERB band energies in dB, normalised by the running mean, one per band that
  // both out and the layout have. Fails when the layout reaches beyond the spectrum.
  Result<void> feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> out);

  // The lowest out.size() bins divided by the square root of their running
  // magnitude mean. Fails when the spectrum has fewer than out.size() bins.
  Result<void> feat_spec(std::span<const Complex> spectrum, float alpha, std::span<Complex> out);

  std::size_t sr() const { return sr_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t freq_bins() const { return freq_bins_; }
  float window_norm() const { return window_norm_; }
  std::span<const float> window() const { return window_; }
  std::span<const std::size_t> erb_widths() const { return erb_widths_; }
  std::span<const float> erb_norm_state() const { return erb_norm_state_; }
  std::span<const float> spec_norm_state() const { return spec_norm_state_; }
  std::span<const float> input_overlap() const { return input_overlap_; }
  std::span<const float> output_overlap() const { return output_overlap_; }

 private:
  struct Plans;
  SpectralState() = default;

  std::size_t sr_ = 0;
  std::size_t fft_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t freq_bins_ = 0;
  float window_norm_ = 0.0F;
  std::vector<float> window_;
  std::vector<std::size_t> erb_widths_;
  std::vector<float> input_overlap_;
  std::vector<float> output_overlap_;
  std::vector<float> erb_norm_state_;
  std::vector<float> spec_norm_state_;
  std::vector<float> frame_;  // the time-domain transform buffer, reused by every call
  std::unique_ptr<Plans> plans_;
};

}  // namespace krv
