"""The audio a user would feed the window: held-out real speech from a Debian
package with generated room noise, and the measures taken on what comes out."""
import glob
import os

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.signal import correlate

from korvalin import data_prep, mixing

SR = 48000
PACKAGE = "kajongg"
# Speakers the model never trained on, so the figures mean what they say.
VOICES = ("female2", "de/male2")
# The largest change of the engine's resampling step, either way.
MAX_STEP_TRIM = 0.005


def speech(cache, seconds=10.0):
    """About `seconds` of two voices taking turns, at the training level of -25 dBFS."""
    raw = data_prep.fetch_debs(cache, [PACKAGE])
    root = os.path.join(raw, PACKAGE, "usr", "share", "kajongg", "voices")
    voices = [sorted(glob.glob(os.path.join(root, v, "*.ogg"))) for v in VOICES]
    if not all(voices):
        raise RuntimeError(f"no voice clips under {root}")
    rng = np.random.default_rng(11)
    pieces, n, turn = [np.zeros(SR // 2, np.float32)], SR // 2, 0
    while n < seconds * SR:
        clips = voices[turn % len(voices)]
        for path in rng.choice(clips, size=3, replace=False):
            clip, _ = data_prep.clean_speech(path)
            if clip is None:
                continue
            pause = np.zeros(int(rng.uniform(0.12, 0.35) * SR), np.float32)
            pieces += [clip, pause]
            n += len(clip) + len(pause)
        turn += 1
    return np.concatenate(pieces)


def noise(n, seed=5):
    """A fan with drifting colour and a little mains hum: the steady noise of a room."""
    rng = np.random.default_rng(seed)
    fan = mixing.coloured_noise(n, rng)
    buzz = mixing.hum(n, rng)
    return fan / mixing._rms(fan) + 0.3 * buzz / mixing._rms(buzz)


def mix(clean, background, snr_db):
    """clean + background scaled to `snr_db` against the speech's active level."""
    scale = mixing._active_rms(clean) * 10 ** (-snr_db / 20) / mixing._rms(background)
    noisy = clean + background * scale
    peak = np.abs(noisy).max()
    gain = min(1.0, 0.9 / peak)
    return (noisy * gain).astype(np.float32), (clean * gain).astype(np.float32)


def spectral_snr(est, ref, frame=960, hop=480):
    """Segmental SNR of `est` against `ref` on short-time magnitude spectra,
    over the frames where `ref` has speech, with one gain fitted for the whole.
    Unlike SI-SDR it does not collapse when the engine trims its resampling
    step and bends the timing by a fraction of a millisecond."""
    window = np.hanning(frame)

    def magnitudes(x):
        starts = hop * np.arange((len(x) - frame) // hop + 1)
        return np.abs(np.fft.rfft(x[starts[:, None] + np.arange(frame)] * window, axis=1))

    s, y = magnitudes(ref), magnitudes(est)
    y = y * (s * y).sum() / (y * y).sum()
    signal, error = (s * s).sum(axis=1), ((y - s) ** 2).sum(axis=1)
    speech = signal > signal.max() * 1e-4
    return float(np.clip(10 * np.log10(signal[speech] / (error[speech] + 1e-12)), -10, 35).mean())


def band_loss(live, offline, lo, hi, frame=960, hop=480):
    """How many dB less of the band between `lo` and `hi` Hz `live` carries
    than `offline`, beyond their difference over the whole spectrum."""
    window = np.hanning(frame)

    def power(x):
        starts = hop * np.arange((len(x) - frame) // hop + 1)
        return (np.abs(np.fft.rfft(x[starts[:, None] + np.arange(frame)] * window, axis=1)) ** 2).sum(axis=0)

    n = min(len(live), len(offline))
    p_live, p_off = power(live[:n]), power(offline[:n])
    f = np.fft.rfftfreq(frame, 1 / SR)
    band = (f >= lo) & (f < hi)
    return float(10 * np.log10(p_off[band].sum() / p_live[band].sum())
                 - 10 * np.log10(p_off.sum() / p_live.sum()))


def si_sdr(est, ref):
    est, ref = est - est.mean(), ref - ref.mean()
    target = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12) * ref
    return float(10 * np.log10(np.dot(target, target) / (np.dot(est - target, est - target) + 1e-12) + 1e-12))


def lag_of(ref, rec):
    """Where `ref` starts in `rec`, in samples (may be negative), by FFT cross-correlation."""
    size = 1 << int(np.ceil(np.log2(len(ref) + len(rec))))
    corr = np.fft.irfft(np.fft.rfft(rec, size) * np.conj(np.fft.rfft(ref, size)), size)
    k = int(np.argmax(corr))
    return k if k < size - len(ref) else k - size


def delay_track(rec, ref, hop=2400, window=9600, reach=9600):
    """Where each stretch of `ref` lies in `rec`: (centres, delays) in samples,
    with sub-sample delays. The engine trims its resampling step to hold its
    latency, so the delay wanders slowly and one global shift does not fit.
    Voiced speech matches itself a pitch period off almost as well as in
    place, so stretch by stretch the best match can jump by a period; the
    track taken is the one that matches all stretches best together while
    moving no faster than the trimming can move it. Stretches that do not
    stand out clearly in `rec` are left out."""
    start = lag_of(ref, rec)
    centres, matches = [], []
    for c in range(window // 2, len(ref) - window // 2, hop):
        piece = ref[c - window // 2:c + window // 2]
        lo = start + c - window // 2 - reach
        if lo < 0 or lo + window + 2 * reach > len(rec) or not piece.any():
            continue
        span = rec[lo:lo + window + 2 * reach]
        corr = correlate(span, piece, mode="valid", method="fft")
        power = np.convolve(span ** 2, np.ones(window), mode="valid")
        energy = np.dot(piece, piece)
        # Normalised, so that loud stretches do not outvote quiet ones.
        matches.append(np.clip(corr / np.sqrt(np.maximum(power, 1e-3 * energy) * energy), -1, 1))
        centres.append(c)
    total, came_from = matches[0], []
    for k in range(1, len(centres)):
        # Two samples of slack for the sub-sample error of each estimate.
        move = int(np.ceil(MAX_STEP_TRIM * (centres[k] - centres[k - 1]))) + 2
        reachable = sliding_window_view(np.pad(total, move, constant_values=-np.inf), 2 * move + 1)
        best = reachable.argmax(axis=1)
        came_from.append(best + np.arange(len(total)) - move)
        total = reachable[np.arange(len(total)), best] + matches[k]
    path = [int(np.argmax(total))]
    for back in reversed(came_from):
        path.append(int(back[path[-1]]))
    path.reverse()
    kept, delays = [], []
    for c, match, k in zip(centres, matches, path):
        # Where the path passes beside a stretch's own peak, that stretch
        # measured nothing there, and a parabola through it could put its
        # vertex anywhere.
        if match[k] < 0.5 or not 0 < k < len(match) - 1:
            continue
        a, b, d = match[k - 1], match[k], match[k + 1]
        if b < max(a, d):
            continue
        frac = 0.5 * (a - d) / (a - 2 * b + d) if a - 2 * b + d != 0 else 0.0
        kept.append(c)
        delays.append(start - reach + k + frac)
    return np.array(kept), np.array(delays)


def follow(rec, centres, delays, length):
    """`length` samples of `rec` read along the delay track, so they line up with the reference."""
    n = np.arange(length)
    return np.interp(n + np.interp(n, centres, delays), np.arange(len(rec)), rec).astype(np.float32)
