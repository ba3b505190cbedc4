/*
 * Converts audio to spectra and back one hop at a time, and derives the normalised features from
 * those spectra. SpectralState::create validates the sizes, lays out the ERB bands, plans both
 * transforms and builds the window. After that, analysis and synthesis each carry their own
 * overlap buffer from hop to hop but share frame_ as scratch space, so one state serves one stream
 * and its calls must not run concurrently. The feature methods keep running averages, so they
 * depend on frame order too, and the two init methods set where those averages start.
 */
#include "krv/spectral.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include <kiss_fftr.h>

namespace krv {

// NOLINTNEXTLINE(misc-redundant-expression): equal on purpose, the assertion is that they are
static_assert(sizeof(Complex) == sizeof(kiss_fft_cpx) && alignof(Complex) == alignof(kiss_fft_cpx),
              "spectra are handed to the FFT in place");

namespace {

// ERB scale and its inverse; 228.84552 = 24.7 * 9.265.
constexpr float ERB_SCALE = 9.265F;
constexpr float ERB_FREQ = 228.84552F;

// log1p keeps precision for frequencies small against ERB_FREQ. 24000 Hz maps to about 43.2.
float freq_to_erb(float freq) { return ERB_SCALE * std::log1p(freq / ERB_FREQ); }
float erb_to_freq(float erb) { return (std::exp(erb / ERB_SCALE) - 1.0F) * ERB_FREQ; }

Error band_range_error(std::size_t bins) {
  return Error("index out of range: the ERB band layout reaches beyond the spectrum of " +
               std::to_string(bins) + " bins");
}

// Linear ramp from `first` (entry 0) to `last` (entry n - 1); one entry is the start.
void fill_ramp(std::vector<float>& state, std::size_t n, float first, float span) {
  // The ramp falls by span in total, so the last entry is first - span: -60 with a span of 30 ends
  // at -90. The test on n avoids dividing by zero for a single entry.
  state.resize(n);
  const float step = n > 1 ? span / static_cast<float>(n - 1) : 0.0F;
  for (std::size_t i = 0; i < n; ++i) state[i] = first - static_cast<float>(i) * step;
}

}  // namespace

// Owns both FFT configurations. Either may still be null when planning failed halfway; freeing
// null does nothing.
struct SpectralState::Plans {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  ~Plans() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
};

// Splits the spectrum into bands of equal width on the ERB scale, each with at least min_nb_freqs
// bins except possibly the last. Low bands are often narrower than that, so what they are granted
// in excess is carried in `over` and taken from later bands. After each band the widths so far add
// up to fb + over. At 48000 Hz, length 960, 32 bands and a minimum of 2, the first upper bins are
// 1, 2 and 3, the widths 2, 2 and 2, and over grows 1, 2, 3.
Result<std::vector<std::size_t>> erb_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                            std::size_t min_nb_freqs) {
  if (nb_bands == 0) return Error("index out of range: an ERB band layout needs at least one band");
  const std::size_t freq_bins = fft_size / 2 + 1;
  const auto nyq = static_cast<float>(sr / 2);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float erb_low = 0.0F;
  const float erb_high = freq_to_erb(nyq);
  const float step = (erb_high - erb_low) / static_cast<float>(nb_bands);
  const auto min_width = static_cast<std::int64_t>(min_nb_freqs);

  std::vector<std::int64_t> widths(nb_bands);
  std::int64_t prev = 0;  // rounded upper bin of the previous band
  std::int64_t over = 0;  // bins granted beyond the previous band's own share
  for (std::size_t i = 1; i <= nb_bands; ++i) {
    const float f = erb_to_freq(erb_low + static_cast<float>(i) * step);
    const float rounded = std::round(f / freq_width);
    // The comparison is also false for NaN, which a sample rate of 0 produces as 0 / 0, so the
    // cast never sees one.
    const std::int64_t fb = rounded > 0.0F ? static_cast<std::int64_t>(rounded) : 0;
    std::int64_t n = fb - prev - over;
    if (n < min_width) {
      over = min_width - n;
      n = min_width;
    } else {
      over = 0;
    }
    widths[i - 1] = n;
    prev = fb;
  }
  widths.back() += 1;  // the Nyquist bin
  std::int64_t sum = 0;
  for (std::int64_t w : widths) sum += w;
  // Whatever excess is still owed comes out of the last band, making the widths add up to exactly
  // freq_bins.
  widths.back() -= sum - static_cast<std::int64_t>(freq_bins);
  // Only the last width can be negative, and it must not reach the conversion to an unsigned type
  // below.
  if (widths.back() < 0) {
    return Error("index out of range: " + std::to_string(nb_bands) + " ERB bands of at least " +
                 std::to_string(min_nb_freqs) + " bins do not fit in " + std::to_string(freq_bins) + " bins");
  }
  return std::vector<std::size_t>(widths.begin(), widths.end());
}

Result<void> apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains,
                              std::span<const std::size_t> erb_widths) {
  const std::size_t bands = std::min(gains.size(), erb_widths.size());
  std::size_t end = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    // All widths are checked before any bin changes, so an error leaves the spectrum untouched.
    // Comparing with the remaining room, not with a sum, cannot overflow because end never exceeds
    // the size.
    if (erb_widths[b] > spectrum.size() - end) return band_range_error(spectrum.size());
    end += erb_widths[b];
  }
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const float g = gains[b];
    for (std::size_t k = 0; k < erb_widths[b]; ++k, ++bin)
      spectrum[bin] = {spectrum[bin].real() * g, spectrum[bin].imag() * g};
  }
  return {};
}

Result<SpectralState> SpectralState::create(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                                            std::size_t nb_bands, std::size_t min_nb_freqs) {
  // analysis and synthesis compute fft_size - 2 * hop_size in unsigned arithmetic, which this
  // limit keeps from wrapping. Dividing here avoids overflow in hop_size * 2.
  if (hop_size > fft_size / 2) return Error("assertion failed: hop_size * 2 <= fft_size");
  if (hop_size == 0) return Error("assertion failed: hop_size >= 1");
  // The real transform of kissfft works only on even lengths.
  if (fft_size % 2 != 0) return Error("assertion failed: fft_size is even");
  if (fft_size > static_cast<std::size_t>(INT_MAX))
    return Error("assertion failed: fft_size fits the FFT library");

  // Qualified because the class has a member of the same name that would hide the free function.
  auto widths = krv::erb_widths(sr, fft_size, nb_bands, min_nb_freqs);
  if (!widths) return widths.take_error();

  SpectralState s;
  try {
    s.plans_ = std::make_unique<Plans>();
    s.plans_->forward = kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr);
    s.plans_->inverse = kiss_fftr_alloc(static_cast<int>(fft_size), 1, nullptr, nullptr);
    if (s.plans_->forward == nullptr || s.plans_->inverse == nullptr) {
      return Error("could not plan an FFT of length " + std::to_string(fft_size));
    }
    s.sr_ = sr;
    s.fft_size_ = fft_size;
    s.hop_size_ = hop_size;
    s.freq_bins_ = fft_size / 2 + 1;
    s.erb_widths_ = std::move(widths.value());
    // Each buffer holds the part of a frame that outlives one hop: 480 samples for length 960 and
    // hop 480. Zeros make the stream start as if preceded by silence.
    s.input_overlap_.assign(fft_size - hop_size, 0.0F);
    s.output_overlap_.assign(fft_size - hop_size, 0.0F);
    s.frame_.assign(fft_size, 0.0F);

    // Vorbis window, in double and stored as float: w[n]^2 + w[n + N/2]^2 = 1.
    s.window_.resize(fft_size);
    const double half = static_cast<double>(fft_size / 2);
    for (std::size_t n = 0; n < fft_size; ++n) {
      const double sine = std::sin((static_cast<double>(n) + 0.5) * (M_PI / 2.0) / half);
      s.window_[n] = static_cast<float>(std::sin((M_PI / 2.0) * sine * sine));
    }
    // With the unnormalised inverse and 50 % overlap this makes analysis plus
    // synthesis unit gain.
    s.window_norm_ = 1.0F / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
  } catch (const std::bad_alloc&) {
    return Error("out of memory for a spectral state of FFT length " + std::to_string(fft_size));
  } catch (const std::length_error&) {
    return Error("out of memory for a spectral state of FFT length " + std::to_string(fft_size));
  }
  return s;
}

// Defaulted here, where Plans is complete, because the unique_ptr member needs its destructor.
SpectralState::SpectralState(SpectralState&&) noexcept = default;
SpectralState& SpectralState::operator=(SpectralState&&) noexcept = default;
SpectralState::~SpectralState() = default;

// Starts the band averages at -60 dB, falling to -90 dB in the highest band. Calling it again
// restarts them.
void SpectralState::init_erb_norm_state() { fill_ramp(erb_norm_state_, erb_widths_.size(), -60.0F, 30.0F); }

void SpectralState::init_spec_norm_state(std::size_t nb_df) {
  fill_ramp(spec_norm_state_, nb_df, 0.001F, 0.0009F);
}

Result<void> SpectralState::analysis(std::span<const float> input, std::span<Complex> output) {
  if (output.size() != freq_bins_) return Error("FFT forward failed");
  const std::size_t m = fft_size_ - hop_size_;
  const std::size_t given = std::min(input.size(), hop_size_);
  // The frame is the older samples followed by the new hop, zero-filled if input is short. The
  // overlap buffer keeps samples unwindowed, since each meets a different part of the window in
  // the next frame.
  for (std::size_t j = 0; j < m; ++j) frame_[j] = input_overlap_[j] * window_[j];
  for (std::size_t j = 0; j < hop_size_; ++j) frame_[m + j] = (j < given ? input[j] : 0.0F) * window_[m + j];

  // With length 960 and hop 240, samples 240 to 719 move to the front and the new hop lands at
  // 480. When m equals the hop, the new samples replace the whole buffer and nothing needs moving.
  if (m > hop_size_)
    std::copy(input_overlap_.begin() + static_cast<std::ptrdiff_t>(hop_size_), input_overlap_.end(),
              input_overlap_.begin());
  float* tail = input_overlap_.data() + (m - hop_size_);
  std::copy_n(input.data(), given, tail);
  std::fill(tail + given, tail + hop_size_, 0.0F);

  auto* bins = reinterpret_cast<kiss_fft_cpx*>(output.data());
  kiss_fftr(plans_->forward, frame_.data(), bins);
  // For length 960 and hop 480 the factor is 1 / 960, which cancels the gain of the inverse, so
  // synthesis does no scaling of its own.
  for (std::size_t k = 0; k < freq_bins_; ++k) {
    bins[k].r *= window_norm_;
    bins[k].i *= window_norm_;
  }
  return {};
}

Result<void> SpectralState::synthesis(std::span<const Complex> spectrum, std::span<float> output) {
  if (spectrum.size() != freq_bins_) {
    return Error("Error during fft_inverse: the spectrum has " + std::to_string(spectrum.size()) +
                 " bins, the transform needs " + std::to_string(freq_bins_));
  }
  // The real inverse reads only the real parts of the DC and Nyquist bins.
  kiss_fftri(plans_->inverse, reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()), frame_.data());
  for (std::size_t n = 0; n < fft_size_; ++n) frame_[n] *= window_[n];

  const std::size_t m = fft_size_ - hop_size_;
  // A short output loses the rest of its hop, while the overlap still advances by a full one.
  const std::size_t written = std::min(output.size(), hop_size_);
  for (std::size_t j = 0; j < written; ++j) output[j] = frame_[j] + output_overlap_[j];

  if (m > hop_size_)
    std::copy(output_overlap_.begin() + static_cast<std::ptrdiff_t>(hop_size_), output_overlap_.end(),
              output_overlap_.begin());
  const std::size_t split = m - hop_size_;
  for (std::size_t j = 0; j < split; ++j) output_overlap_[j] += frame_[hop_size_ + j];
  // Assigned, not added: after the shift these last hop_size_ entries still hold old values. For
  // length 960 and hop 240, frame samples 240 to 719 were added to entries 0 to 479, and 720 to
  // 959 are stored in 480 to 719.
  for (std::size_t j = 0; j < hop_size_; ++j) output_overlap_[split + j] = frame_[m + j];
  return {};
}

Result<void> SpectralState::feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> out) {
  const std::size_t bands = std::min(out.size(), erb_widths_.size());
  std::size_t end = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    if (erb_widths_[b] > spectrum.size() - end) return band_range_error(spectrum.size());
    end += erb_widths_[b];
  }
  // Band power is accumulated below, so values left from the caller's previous frame must go
  // first.
  std::fill(out.begin(), out.end(), 0.0F);
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const float inv_width = 1.0F / static_cast<float>(erb_widths_[b]);
    for (std::size_t k = 0; k < erb_widths_[b]; ++k, ++bin) {
      const Complex z = spectrum[bin];
      out[b] += (z.real() * z.real() + z.imag() * z.imag()) * inv_width;
    }
  }
  for (float& v : out) v = 10.0F * std::log10(v + 1e-10F);  // silence is -100 dB
  const std::size_t normalised = std::min(out.size(), erb_norm_state_.size());
  for (std::size_t b = 0; b < normalised; ++b) {
    // The average is updated before it is subtracted. With alpha 0.99 and a start of -60, a silent
    // band at -100 dB moves it to -60.4 and yields (-100 + 60.4) / 40 = -0.99.
    erb_norm_state_[b] = out[b] * (1.0F - alpha) + erb_norm_state_[b] * alpha;
    out[b] = (out[b] - erb_norm_state_[b]) / 40.0F;
  }
  return {};
}

Result<void> SpectralState::feat_spec(std::span<const Complex> spectrum, float alpha,
                                      std::span<Complex> out) {
  if (spectrum.size() < out.size()) {
    return Error("length mismatch: " + std::to_string(out.size()) + " complex features from a spectrum of " +
                 std::to_string(spectrum.size()) + " bins");
  }
  std::copy_n(spectrum.begin(), out.size(), out.begin());
  const std::size_t normalised = std::min(out.size(), spec_norm_state_.size());
  for (std::size_t l = 0; l < normalised; ++l) {
    const float magnitude = std::hypot(out[l].real(), out[l].imag());
    // Updated before use: the first frame is divided by a state holding its own magnitude.
    spec_norm_state_[l] = spec_norm_state_[l] * alpha + magnitude * (1.0F - alpha);
    // The state averages magnitudes, but the divisor is its square root. From 0.001, with alpha
    // 0.99 and magnitude 0.1, the state becomes 0.00199, the divisor about 0.0446 and the
    // resulting magnitude about 2.24.
    const float scale = std::sqrt(spec_norm_state_[l]);
    out[l] = {out[l].real() / scale, out[l].imag() / scale};
  }
  return {};
}

}  // namespace krv
