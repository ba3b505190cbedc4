"""The spectral front end in torch, batched over whole sequences, for training.

Frame t analyses the previous and the current hop (the first frame sees a zero
previous hop), scaled by 1/960; synthesis is windowed overlap-add, so analysis
then synthesis returns the input one hop late. The feature normalisations are
exponential means started from a fixed ramp (or a caller-supplied warm state).
"""
import torch

from . import features

SR, FFT, HOP = 48000, 960, 480
FREQ_BINS = FFT // 2 + 1
NB_ERB, NB_DF, MIN_ERB_FREQS = 32, 96, 2
ALPHA = 0.99
WINDOW = torch.from_numpy(features.vorbis_window(FFT))
WINDOW_NORM = float(features.window_norm(FFT, HOP))
WIDTHS = [int(w) for w in features.erb_widths(SR, FFT, NB_ERB, MIN_ERB_FREQS)]


def analysis(x):
    """[B, T*HOP] samples -> [B, T, FREQ_BINS] complex."""
    b, n = x.shape
    t = n // HOP
    padded = torch.cat([x.new_zeros(b, FFT - HOP), x[:, : t * HOP]], dim=1)
    frames = padded.unfold(1, FFT, HOP) * WINDOW.to(x.device)
    return torch.fft.rfft(frames, dim=-1) * WINDOW_NORM


def synthesis(spec):
    """[B, T, FREQ_BINS] complex -> [B, T*HOP] samples, one hop late like the runtime."""
    spec = torch.complex(spec.real, spec.imag.clone().index_fill_(-1, torch.tensor([0, FREQ_BINS - 1]), 0.0))
    frames = torch.fft.irfft(spec, n=FFT, dim=-1) * FFT * WINDOW.to(spec.real.device)
    b, t, _ = frames.shape
    first, second = frames[..., :HOP], frames[..., HOP:]
    prev = torch.cat([second.new_zeros(b, 1, HOP), second[:, :-1]], dim=1)
    return (first + prev).reshape(b, t * HOP)


def band_matrix(widths=WIDTHS):
    """[FREQ_BINS, bands] with 1/width on each band's bins (band mean)."""
    m = torch.zeros(sum(widths), len(widths))
    start = 0
    for b, w in enumerate(widths):
        m[start:start + w, b] = 1.0 / w
        start += w
    return m


BAND_MEAN = band_matrix()
BAND_INDEX = torch.repeat_interleave(torch.arange(NB_ERB), torch.tensor(WIDTHS))


def erb_norm_init(n=NB_ERB):
    return torch.from_numpy(features.erb_norm_init(n))


def spec_norm_init(n=NB_DF):
    return torch.from_numpy(features.spec_norm_init(n))


def _ema(x, init, alpha):
    """Exponential mean along axis 1 of [B, T, C]; init [B, C] or [C]; returns states."""
    t = x.shape[1]
    idx = torch.arange(t, dtype=torch.float64)
    powers = alpha ** (idx[:, None] - idx[None, :]).clamp(min=0)
    kernel = torch.tril(powers).to(x.dtype) * (1 - alpha)
    start = (alpha ** (idx + 1)).to(x.dtype)
    return torch.einsum("tk,bkc->btc", kernel, x) + start[None, :, None] * init.unsqueeze(-2)


def band_power(spec):
    """Mean power per ERB band: [..., F] complex -> [..., NB_ERB]."""
    power = spec.real ** 2 + spec.imag ** 2
    return power @ BAND_MEAN.to(power.device)


def erb_power_db(spec):
    return 10 * torch.log10(band_power(spec) + 1e-10)


def feat_erb(spec, alpha=ALPHA, init=None):
    """[B, T, F] complex -> [B, T, NB_ERB] normalised dB / 40."""
    db = erb_power_db(spec)
    init = erb_norm_init().to(db.device) if init is None else init
    return (db - _ema(db, init, alpha)) / 40


def feat_spec(spec, alpha=ALPHA, init=None):
    """[B, T, F] complex -> [B, T, NB_DF] complex, divided by sqrt of the running |X| mean."""
    low = spec[..., :NB_DF]
    init = spec_norm_init().to(low.real.device) if init is None else init
    state = _ema(low.abs(), init, alpha)
    return low / state.sqrt()


def warm_states(spec):
    """Norm states as if the signal had been running for a while: its own means."""
    db = erb_power_db(spec)
    return db.mean(dim=1), spec[..., :NB_DF].abs().mean(dim=1)


def network_inputs(erb, spec):
    """Features -> encoder inputs [B,1,T,E] and [B,2,T,D]."""
    return erb.unsqueeze(1), torch.stack([spec.real, spec.imag], dim=1)
