"""Training losses: compressed spectral, multi-resolution STFT and local SNR.

`over` is the extra cost of a magnitude or gain below its target, `power`
the exponent of the band power ratio in the mask target: both are settings
of a run (`train/recipe.ini`'s [loss]).
"""
import torch

from . import torch_features as tf

COMPRESS = 0.3
LSNR_MIN, LSNR_MAX = -15.0, 35.0
# Frames over which the stage target looks back: short, so speech onsets are
# never gated, and about a second, so pauses between words are not either.
LSNR_FRAMES = (4, 100)
# The lowest target of a frame that holds speech, 5 dB above the silencing
# stage: speech deep in noise is left to the gains. Gating it outright cost
# 0.03 to 0.05 of DNSMOS signal score at -5 and 0 dB.
SPEECH_LSNR_FLOOR = -5.0
# A frame holds speech when its clean power is within this ratio of the
# row's loudest frame (40 dB).
SPEECH_ACTIVE = 1e-4


def compressed(spec):
    """|X|^c and X·|X|^(c-1) as real tensors (complex abs is slow on CPU; one
    fractional power, the second factor from a square root)."""
    ri = torch.view_as_real(spec)
    power = (ri * ri).sum(-1).clamp_min(1e-24)
    mag = power.pow(COMPRESS / 2)
    return mag, ri * (mag / power.sqrt()).unsqueeze(-1)


def spectral(est, ref, over, weight_cplx=1.0, ref_parts=None):
    """`ref_parts`: compressed(ref) when several estimates share a reference."""
    em, ec = compressed(est)
    rm, rc = ref_parts if ref_parts is not None else compressed(ref)
    mag = (em - rm) ** 2 + over * torch.relu(rm - em) ** 2
    return mag.mean() + weight_cplx * 2 * ((ec - rc) ** 2).mean()


def mask(gains, clean_spec, noisy_spec, power, over):
    """Band gains against the ideal ratio mask (clean over noisy to the
    `power`; at most 1). The compressed spectral loss alone leaves the
    gains biased low: between harmonics, where the clean bin is near zero, it
    keeps pulling a band's one gain down, and speech is dulled even where it
    dominates."""
    ideal = (tf.band_power(clean_spec) / (tf.band_power(noisy_spec) + 1e-20)).pow(power).clamp(max=1.0)
    # The same extra cost of lost speech as in `spectral`: this term carries
    # most of the loss, and without it the gains fell below their own target
    # (DNSMOS signal score 0.1 under RNNoise's at 5 and 10 dB SNR).
    d = ideal[..., : gains.shape[-1]] - gains
    return (d ** 2 + over * torch.relu(d) ** 2).mean()


def mr_stft(est, ref, over, sizes=(256, 512, 1024, 2048)):
    total = 0.0
    for n in sizes:
        w = torch.hann_window(n, device=est.device)
        e = torch.stft(est, n, n // 4, window=w, return_complex=True)
        r = torch.stft(ref, n, n // 4, window=w, return_complex=True)
        # Amplitudes of a 1/960-scaled analysis and of raw stft differ; scale to similar ranges.
        total = total + spectral(e / n, r / n, over)
    return total / len(sizes)


def frame_power(spec):
    """Power of each frame, [B, T]."""
    return spec.abs().pow(2).sum(-1)


def local_snr(clean_spec, noise_spec, frames=4):
    """True local SNR of frame t in dB, over frames t-frames+1 .. t (the stage target sits inside)."""
    return _windowed_snr(frame_power(clean_spec), frame_power(noise_spec), frames)


def _windowed_snr(es, en, frames):
    k = torch.ones(1, 1, frames, device=es.device)
    pad = torch.nn.functional.pad
    es = torch.nn.functional.conv1d(pad(es.unsqueeze(1), (frames - 1, 0)), k)[:, 0]
    en = torch.nn.functional.conv1d(pad(en.unsqueeze(1), (frames - 1, 0)), k)[:, 0]
    snr = 10 * torch.log10((es + 1e-14) / (en + 1e-14))
    return snr.clamp(LSNR_MIN, LSNR_MAX)


def lsnr_target(clean_spec, noise_spec):
    """What the LSNR head learns: the larger of the local SNRs over each look-back
    window. Below the silencing threshold only once noise alone has lasted the
    longest window; gating every pause between words is what listeners hear as
    choppy, while the gains already hold the noise down in a pause. Never
    below SPEECH_LSNR_FLOOR in a frame with speech."""
    es, en = frame_power(clean_spec), frame_power(noise_spec)
    snr = torch.stack([_windowed_snr(es, en, f) for f in LSNR_FRAMES]).amax(0)
    speaking = es > es.amax(-1, keepdim=True) * SPEECH_ACTIVE
    return torch.where(speaking, snr.clamp(min=SPEECH_LSNR_FLOOR), snr)


def lsnr_loss(pred, target):
    return (((pred[..., 0] - target) / 10) ** 2).mean()
