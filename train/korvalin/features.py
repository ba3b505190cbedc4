"""The feature pipeline of the noise suppression core, in numpy.

This is the reference the model is trained on: the C++ front end
(krvlib/src/spectral.cpp) computes the same values at run time, and a parity
test holds the two together to float rounding. Change one only with the other.

Conventions (shared with the C++ side):

- Audio is float32, full scale +-1.0, mono. Arithmetic is float32 except the
  window (computed in float64, stored as float32) and the FFTs (computed in
  float64 here, cast back to float32).
- A spectrum is ``fft_size // 2 + 1`` complex64 bins; bin k is centred on
  ``k * sr / fft_size`` Hz. The forward transform is unnormalised and its output
  is scaled by ``window_norm``; the inverse is unnormalised (no 1/N).
- Analysis frame t covers samples ``[t*hop - (fft_size - hop), (t+1)*hop)`` of
  the signal, with zeros before its start, so synthesis output is the input
  delayed by ``fft_size - hop_size`` samples.
- The two feature normalisations are exponential running means that start
  from fixed ramps and are updated frame by frame with ``alpha`` (0.99 for a
  1 s time constant at 10 ms hops; see ``norm_alpha_from_tau``).

Two ways in: ``SpectralState`` streams one hop at a time exactly like the C++
object; the module functions ``stft``, ``istft``, ``erb_features``,
``spec_features`` and ``apply_band_gains`` do the same over whole signals
(frames on axis 0) and give identical results.
"""

import numpy as np

ERB_SCALE = np.float32(9.265)
ERB_FREQ = np.float32(228.84552)  # 24.7 * 9.265

F32 = np.float32


def _freq_to_erb(freq):
    return ERB_SCALE * np.log1p(F32(freq) / ERB_FREQ)


def _erb_to_freq(erb):
    return (np.exp(F32(erb) / ERB_SCALE) - F32(1.0)) * ERB_FREQ


def erb_widths(sr, fft_size, nb_bands, min_nb_freqs):
    """Widths in bins of ``nb_bands`` ERB bands, lowest first, summing to fft_size//2 + 1.

    Each band's upper edge is its ERB step rounded to a bin; a band narrower
    than ``min_nb_freqs`` is widened and the excess is taken from the next.
    """
    if nb_bands < 1:
        raise ValueError("an ERB band layout needs at least one band")
    freq_bins = fft_size // 2 + 1
    freq_width = F32(sr) / F32(fft_size)
    erb_low = F32(0.0)
    erb_high = _freq_to_erb(F32(sr // 2))
    step = (erb_high - erb_low) / F32(nb_bands)
    widths = []
    prev = 0
    over = 0
    for i in range(1, nb_bands + 1):
        f = _erb_to_freq(erb_low + F32(i) * step)
        fb = max(int(_round_half_away(f / freq_width)), 0)
        n = fb - prev - over
        if n < min_nb_freqs:
            over = min_nb_freqs - n
            n = min_nb_freqs
        else:
            over = 0
        widths.append(n)
        prev = fb
    widths[-1] += 1  # the Nyquist bin
    widths[-1] -= sum(widths) - freq_bins
    if widths[-1] < 0:
        raise ValueError(f"{nb_bands} ERB bands of at least {min_nb_freqs} bins do not fit in {freq_bins} bins")
    return np.array(widths, dtype=np.int64)


def _round_half_away(x):
    """Round half away from zero, like C's roundf (in float64, where x + 0.5 is exact for float32 x)."""
    x = float(F32(x))
    return float(np.sign(x) * np.floor(abs(x) + 0.5))


def vorbis_window(fft_size):
    """The power-complementary window: w[n]^2 + w[n + N/2]^2 = 1."""
    half = fft_size // 2
    n = np.arange(fft_size, dtype=np.float64)
    s = np.sin((n + 0.5) * (np.pi / 2.0) / half)
    return np.sin((np.pi / 2.0) * s * s).astype(np.float32)


def window_norm(fft_size, hop_size):
    """Analysis scale that makes analysis plus synthesis unit gain."""
    return F32(1.0) / (F32(fft_size * fft_size) / F32(2 * hop_size))


def erb_norm_init(nb_bands):
    """Initial ERB norm state: -60 dB (lowest band) down to -90 dB (highest)."""
    step = F32(30.0) / F32(nb_bands - 1) if nb_bands > 1 else F32(0.0)
    return F32(-60.0) - np.arange(nb_bands, dtype=np.float32) * step


def spec_norm_init(nb_df):
    """Initial complex-feature norm state: 0.001 (bin 0) down to 0.0001."""
    step = F32(0.0009) / F32(nb_df - 1) if nb_df > 1 else F32(0.0)
    return F32(0.001) - np.arange(nb_df, dtype=np.float32) * step


def norm_alpha_from_tau(hop_size, sr, tau):
    """Smoothing factor for a time constant of ``tau`` seconds, as the model config derives it."""
    c = np.exp(-F32(hop_size) / F32(sr) / F32(tau))
    for p in range(3, 10):
        scale = F32(10 ** p)
        a = F32(_round_half_away(c * scale)) / scale
        if a < 1.0:
            return F32(a)
    raise ValueError(f"norm_tau {tau} gives no smoothing factor below 1")


def band_starts(widths):
    return np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(np.int64)


def _forward(frames, window, norm):
    """Windowed frames [..., fft_size] float32 -> scaled spectra complex64."""
    spec = np.fft.rfft(frames * window, axis=-1).astype(np.complex64)
    out = np.empty_like(spec)
    out.real = spec.real * norm
    out.imag = spec.imag * norm
    return out


def _inverse(spec, fft_size, window):
    """Spectra [..., bins] -> unnormalised, windowed frames float32 (DC/Nyquist imaginary parts ignored)."""
    spec = np.array(spec, dtype=np.complex128)
    spec[..., 0] = spec[..., 0].real
    spec[..., -1] = spec[..., -1].real
    frames = (np.fft.irfft(spec, n=fft_size, axis=-1) * fft_size).astype(np.float32)
    return frames * window


def _erb_energy_db(spec, widths):
    """Mean power per band in dB, float32, bands on the last axis."""
    power = spec.real * spec.real + spec.imag * spec.imag
    inv = (F32(1.0) / widths.astype(np.float32))
    per_bin = power * np.repeat(inv, widths)
    energy = np.add.reduceat(per_bin, band_starts(widths), axis=-1)
    return F32(10.0) * np.log10(energy + F32(1e-10))


def _divide(x, scale):
    out = np.empty_like(x)
    out.real = x.real / scale
    out.imag = x.imag / scale
    return out


class SpectralState:
    """Streaming front end of one channel; the same steps as the C++ ``SpectralState``."""

    def __init__(self, sr, fft_size, hop_size, nb_bands, min_nb_freqs):
        if hop_size * 2 > fft_size:
            raise ValueError("assertion failed: hop_size * 2 <= fft_size")
        self.sr = sr
        self.fft_size = fft_size
        self.hop_size = hop_size
        self.freq_bins = fft_size // 2 + 1
        self.window = vorbis_window(fft_size)
        self.window_norm = window_norm(fft_size, hop_size)
        self.erb_widths = erb_widths(sr, fft_size, nb_bands, min_nb_freqs)
        self.input_overlap = np.zeros(fft_size - hop_size, dtype=np.float32)
        self.output_overlap = np.zeros(fft_size - hop_size, dtype=np.float32)
        self.erb_norm_state = np.zeros(0, dtype=np.float32)
        self.spec_norm_state = np.zeros(0, dtype=np.float32)

    def init_erb_norm_state(self):
        self.erb_norm_state = erb_norm_init(len(self.erb_widths))

    def init_spec_norm_state(self, nb_df):
        self.spec_norm_state = spec_norm_init(nb_df)

    def analysis(self, hop):
        """One hop of samples (zero-padded when short) -> one spectrum."""
        hop = np.asarray(hop, dtype=np.float32)[: self.hop_size]
        hop = np.pad(hop, (0, self.hop_size - len(hop)))
        frame = np.concatenate([self.input_overlap, hop])
        self.input_overlap = frame[self.hop_size :].copy()
        return _forward(frame, self.window, self.window_norm)

    def synthesis(self, spectrum):
        """One spectrum -> one hop of output samples (overlap-add)."""
        frame = _inverse(spectrum, self.fft_size, self.window)
        m = self.fft_size - self.hop_size
        out = frame[: self.hop_size] + self.output_overlap[: self.hop_size]
        memory = np.concatenate([self.output_overlap[self.hop_size :], np.zeros(self.hop_size, np.float32)])
        memory[: m - self.hop_size] += frame[self.hop_size : m]
        memory[m - self.hop_size :] = frame[m:]
        self.output_overlap = memory
        return out

    def feat_erb(self, spectrum, alpha):
        """Normalised ERB band energies of one spectrum (updates the norm state)."""
        alpha = F32(alpha)
        energy = _erb_energy_db(np.asarray(spectrum, np.complex64), self.erb_widths)
        self.erb_norm_state = energy * (F32(1.0) - alpha) + self.erb_norm_state * alpha
        return (energy - self.erb_norm_state) / F32(40.0)

    def feat_spec(self, spectrum, alpha, nb_df=None):
        """The lowest nb_df bins divided by the root of their running magnitude mean."""
        alpha = F32(alpha)
        nb_df = len(self.spec_norm_state) if nb_df is None else nb_df
        x = np.asarray(spectrum, np.complex64)[:nb_df]
        magnitude = np.abs(x)
        # Updated before use: the first frame is divided by a state holding its own magnitude.
        self.spec_norm_state = self.spec_norm_state * alpha + magnitude * (F32(1.0) - alpha)
        return _divide(x, np.sqrt(self.spec_norm_state))


def apply_band_gains(spectrum, gains, widths):
    """Spectra [..., bins] times one real gain per band (gains [..., bands]); returns a new array."""
    per_bin = np.repeat(np.asarray(gains, np.float32), widths, axis=-1)
    out = np.empty_like(np.asarray(spectrum, np.complex64))
    out.real = spectrum.real * per_bin
    out.imag = spectrum.imag * per_bin
    return out


def stft(audio, fft_size, hop_size):
    """Whole signal -> spectra [frames, bins]; frame t is what analysis gives for hop t.

    The signal is zero-padded to whole hops.
    """
    audio = np.asarray(audio, dtype=np.float32)
    hops = -(-len(audio) // hop_size)
    m = fft_size - hop_size
    padded = np.concatenate([np.zeros(m, np.float32), audio, np.zeros(hops * hop_size - len(audio), np.float32)])
    index = np.arange(hops)[:, None] * hop_size + np.arange(fft_size)[None, :]
    return _forward(padded[index], vorbis_window(fft_size), window_norm(fft_size, hop_size))


def istft(spec, fft_size, hop_size):
    """Spectra [frames, bins] -> signal of frames * hop_size samples, as synthesis gives it hop by hop."""
    frames = _inverse(spec, fft_size, vorbis_window(fft_size))
    hops = frames.shape[0]
    out = np.zeros((hops - 1) * hop_size + fft_size, np.float32)
    for t in range(hops):
        out[t * hop_size : t * hop_size + fft_size] += frames[t]
    return out[: hops * hop_size]


def erb_features(spec, widths, alpha, state=None):
    """Spectra [frames, bins] -> normalised ERB features [frames, bands] (float32).

    ``state`` (default: the initial ramp) is the norm state before the first frame.
    """
    alpha = F32(alpha)
    energy = _erb_energy_db(np.asarray(spec, np.complex64), np.asarray(widths))
    state = erb_norm_init(len(widths)) if state is None else np.asarray(state, np.float32)
    out = np.empty_like(energy)
    for t in range(energy.shape[0]):
        state = energy[t] * (F32(1.0) - alpha) + state * alpha
        out[t] = (energy[t] - state) / F32(40.0)
    return out


def spec_features(spec, nb_df, alpha, state=None):
    """Spectra [frames, bins] -> normalised complex features [frames, nb_df] (complex64)."""
    alpha = F32(alpha)
    x = np.asarray(spec, np.complex64)[:, :nb_df]
    magnitude = np.abs(x)
    state = spec_norm_init(nb_df) if state is None else np.asarray(state, np.float32)
    scale = np.empty(magnitude.shape, np.float32)
    for t in range(magnitude.shape[0]):
        state = state * alpha + magnitude[t] * (F32(1.0) - alpha)
        scale[t] = np.sqrt(state)
    return _divide(x, scale)
