"""On-the-fly mixtures of speech and noise, and the generated noise kinds."""
import dataclasses
import json
import os

import numpy as np
from scipy import fft as sfft
from scipy.signal import resample_poly

SR = 48000


class Corpus:
    """One split of prepared speech and noise, memory-mapped."""

    def __init__(self, data_dir, split):
        self.speech = np.load(os.path.join(data_dir, f"speech_{split}.npy"), mmap_mode="r")
        self.noise = np.load(os.path.join(data_dir, f"noise_{split}.npy"), mmap_mode="r")
        with open(os.path.join(data_dir, f"noise_{split}.json")) as f:
            self._index(json.load(f)["files"])
        with open(os.path.join(data_dir, f"speech_{split}.json")) as f:
            self._index_speech(json.load(f)["utterances"])
        # The synthetic voices join the training split only.
        synthetic = os.path.join(data_dir, "speech_synthetic.npy")
        self.synthetic = np.load(synthetic, mmap_mode="r") if split == "train" and os.path.exists(synthetic) else None

    @classmethod
    def from_arrays(cls, speech, noise, synthetic=None):
        c = cls.__new__(cls)
        c.speech, c.noise, c.synthetic = speech, noise, synthetic
        c._index([{"source": "", "start": 0, "length": len(noise)}])
        c._index_speech([{"group": "", "start": 0, "length": len(speech)}])
        return c

    def _index(self, files):
        # Each package is one source whatever its size, and music one source
        # whatever its package: variety, not minutes, is what generalises.
        by = {}
        for f in files:
            by.setdefault(f.get("source", "").split(":")[0], []).append(f)
        self.noise_files = files
        self.noise_source_names = sorted(by)
        self.noise_sources = [by[k] for k in self.noise_source_names]

    def _index_speech(self, utterances):
        # A package's utterances lie together, its languages and speakers
        # one after another.
        spans = {}
        for u in utterances:
            package = u["group"].split(":")[0]
            start, end = spans.get(package, (u["start"], 0))
            spans[package] = (min(start, u["start"]), max(end, u["start"] + u["length"]))
        self.speech_source_names = sorted(spans)
        self.speech_sources = [spans[k] for k in self.speech_source_names]


def _window(arr, n, rng):
    if len(arr) <= n:
        reps = n // max(len(arr), 1) + 1
        return np.tile(np.asarray(arr, np.float32), reps)[:n]
    s = rng.integers(0, len(arr) - n)
    # A copy: the corpus may be a read-only memory map of float32 already.
    return np.array(arr[s:s + n], np.float32)


def _shape_spectrum(x, gains_db_of_freq):
    """Filters x (or each row of x) by the response in dB."""
    # Transforms of a fast length: segment lengths often have a large prime
    # factor, and those transforms dominated the time of making a batch.
    n = x.shape[-1]
    size = sfft.next_fast_len(n, real=True)
    spec = sfft.rfft(x, size)
    f = sfft.rfftfreq(size, 1 / SR)
    return sfft.irfft(spec * 10 ** (gains_db_of_freq(f) / 20), size)[..., :n].astype(np.float32)


def _lowpass_db(f, high, width):
    """A 60 dB low-pass at `high` Hz, its slope `width` of `high` wide."""
    return -60 / (1 + np.exp(np.clip(-(f - high) / (width * high), -50, 50)))


BAND_LIMITS = (3400, 4000, 5500, 8000, 11000, 16000, 24000)


def random_eq(rng, strength=1.0, limits=BAND_LIMITS):
    """A smooth random response: tilt, a few bumps, an optional band limit from `limits`."""
    tilt = rng.uniform(-4, 3) * strength
    bumps = [(rng.uniform(np.log2(80), np.log2(16000)), rng.uniform(0.3, 1.5), rng.uniform(-9, 9) * strength)
             for _ in range(rng.integers(0, 4))]
    low = rng.uniform(30, 300) if rng.random() < 0.5 else 0
    high = rng.choice(limits) if rng.random() < 0.5 else 24000

    def response(f):
        lf = np.log2(np.maximum(f, 20))
        g = tilt * (lf - np.log2(1000))
        for c, w, a in bumps:
            g = g + a * np.exp(-0.5 * ((lf - c) / w) ** 2)
        if high < 24000:
            g = g + _lowpass_db(f, high, 0.04)
        if low:
            g = g - 40 / (1 + np.exp(np.clip((f - low) / (0.2 * low), -50, 50)))
        return np.clip(g, -60, 15)
    return response


def coloured_noise(n, rng):
    """Stationary noise (fan, air conditioning, hiss) with slow spectral and level drift."""
    a = _shape_spectrum(rng.standard_normal(n).astype(np.float32), random_eq(rng, 2.0))
    b = _shape_spectrum(rng.standard_normal(n).astype(np.float32), random_eq(rng, 2.0))
    t = np.arange(n) / SR
    mix = 0.5 + 0.5 * np.sin(2 * np.pi * rng.uniform(0.02, 0.3) * t + rng.uniform(0, 6.3))
    if rng.random() < 0.5:
        mix = np.full(n, rng.uniform(0, 1))
    level = 10 ** (rng.uniform(0, 6) * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t + rng.uniform(0, 6.3)) / 20)
    return ((mix * a + (1 - mix) * b) * level).astype(np.float32)


def hum(n, rng):
    """Mains hum or buzz: 50/60 Hz with harmonics, slightly wandering."""
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.995, 1.005)
    t = np.arange(n) / SR
    out = np.zeros(n)
    odd_only = rng.random() < 0.5
    for k in range(1, rng.integers(3, 40)):
        if odd_only and k % 2 == 0:
            continue
        out += rng.uniform(0.2, 1.0) * k ** -rng.uniform(0.3, 1.5) * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3))
    out += 0.05 * rng.standard_normal(n) * rng.random()
    return out.astype(np.float32)


def clicks(n, rng):
    """Clicks, knocks and short bursts at random times."""
    out = np.zeros(n, np.float32)
    for _ in range(rng.poisson(rng.uniform(1, 15) * n / SR) + 1):
        length = int(rng.uniform(0.001, 0.08) * SR)
        pos = rng.integers(0, n)
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (length * rng.uniform(0.1, 0.5)))
        burst = _shape_spectrum(burst.astype(np.float32), random_eq(rng, 2.0)) if length > 64 else burst
        end = min(n, pos + length)
        out[pos:end] += rng.uniform(0.1, 1) * burst[: end - pos]
    return out


def tonal(n, rng):
    """Music-like tonal mixture: chords of harmonic tones changing over time."""
    out = np.zeros(n)
    pos = 0
    while pos < n:
        seg = min(n - pos, int(rng.uniform(0.15, 1.0) * SR))
        t = np.arange(seg) / SR
        env = np.minimum(1, t / 0.01) * np.exp(-t * rng.uniform(0, 4))
        for _ in range(rng.integers(1, 5)):
            f = 55 * 2 ** (rng.integers(0, 48) / 12)
            for k in range(1, rng.integers(2, 8)):
                if f * k < 20000:
                    out[pos:pos + seg] += env * k ** -1.2 * np.sin(2 * np.pi * f * k * t + rng.uniform(0, 6.3))
        pos += seg
    return out.astype(np.float32)


def babble(n, rng, speech):
    """Many voices at once, each from its own place in the speech of the split."""
    out = np.zeros(n, np.float32)
    for _ in range(rng.integers(4, 14)):
        out += _window(speech, n, rng) * rng.uniform(0.3, 1.0)
    return out


def real_noise(corpus, n, rng, source=None):
    """n samples of one recorded source (the index `source`, or one at
    random): a stretch of one file, or files of the same source one after
    another where a file is shorter."""
    files = corpus.noise_sources[rng.integers(len(corpus.noise_sources)) if source is None else source]
    f = files[rng.integers(len(files))]
    if f["length"] >= n:
        s = f["start"] + rng.integers(0, f["length"] - n + 1)
        return np.array(corpus.noise[s:s + n], np.float32)
    pieces, total = [], 0
    while total < n + f["length"]:
        pieces.append(corpus.noise[f["start"]:f["start"] + f["length"]])
        total += f["length"]
        f = files[rng.integers(len(files))]
    x = np.concatenate(pieces).astype(np.float32)
    s = rng.integers(0, len(x) - n + 1)
    return x[s:s + n]


def _rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-20))


def _hop_power(x, hop=480):
    """Mean square of each whole hop."""
    m = len(x) // hop
    return (x[: m * hop].astype(np.float64).reshape(m, hop) ** 2).mean(1)


def _active_rms(x):
    e = _hop_power(x)
    if e.max() <= 0:
        return 0.0
    act = e[e > e.max() * 1e-3]
    return float(np.sqrt(act.mean()))


# Reflections within this time of the direct sound are heard as part of the
# voice; later ones are the room's echo, which the model learns to remove.
EARLY_REFLECTIONS = 0.05
REVERB_SHARE = 0.15
CLIP_SHARE = 0.05
# The microphone's own chain low-passes all it hears, noise too: its converter
# near 20 kHz, a resampling step with a fractional read position from about
# 19 kHz. Without such mixtures the gains lean on the noise of the top
# kilohertz, and the same voice comes out otherwise live than from a file.
MIC_LOWPASS_SHARE = 0.3


def mic_lowpass(rng):
    """A steep low-pass somewhere between 16 and 23 kHz, as a whole input chain."""
    high = rng.uniform(16000, 23000)
    return lambda f: _lowpass_db(f, high, 0.02)


def reverb(x, rng):
    """(x in a synthetic room, x with only the room's early reflections)."""
    rt60 = rng.uniform(0.15, 0.8)
    n = int(rt60 * SR)
    t = np.arange(n) / SR
    rir = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    rir[: int(0.002 * SR)] = 0
    rir[0] = 1.0 / rng.uniform(0.05, 0.5)
    rir /= np.sqrt(np.sum(rir ** 2))
    size = sfft.next_fast_len(len(x) + n, real=True)
    spec = sfft.rfft(x, size)
    wet = sfft.irfft(spec * sfft.rfft(rir, size), size)[: len(x)]
    early = sfft.irfft(spec * sfft.rfft(rir[: int(EARLY_REFLECTIONS * SR)], size), size)[: len(x)]
    return wet.astype(np.float32), early.astype(np.float32)


def noise_sample(corpus, n, rng):
    # Recorded noise is the bulk; the generated kinds fill in what the
    # recordings lack (steady fans and hiss, mains hum, dense babble).
    kind = rng.random()
    if kind < 0.62:
        x = real_noise(corpus, n, rng)
    elif kind < 0.76:
        x = coloured_noise(n, rng)
    elif kind < 0.81:
        x = hum(n, rng) + coloured_noise(n, rng) * rng.uniform(0, 0.5)
    elif kind < 0.91:
        x = babble(n, rng, corpus.speech)
    elif kind < 0.97:
        x = clicks(n, rng) + coloured_noise(n, rng) * rng.uniform(0, 0.3)
    else:
        x = tonal(n, rng)
    if rng.random() < 0.3:
        x = _shape_spectrum(x, random_eq(rng))
    return x


# Speed changes come in steps of a twentieth: polyphase resampling by k/20
# stays cheap for every step.
SPEED_BASE = 20
# Synthetic voices are read at 22.05 kHz: nothing of theirs lies above this,
# and their mixtures lose it too, so the model never learns to cut the top
# of a voice that has one.
SYNTHETIC_BAND = 10500


def formant_shift(x, factor, n_fft=1024, hop=256):
    """x with its spectral envelope (formants) moved by `factor` and its
    harmonics (pitch) kept: each frame's cepstrally smoothed envelope is
    replaced by the same envelope read at f / factor."""
    if factor == 1:
        return x
    window = np.hanning(n_fft + 1)[:-1].astype(np.float32)
    pad = np.concatenate([np.zeros(n_fft, np.float32), x, np.zeros(n_fft, np.float32)])
    frames = np.lib.stride_tricks.sliding_window_view(pad, n_fft)[::hop] * window
    spec = np.fft.rfft(frames, axis=-1)
    log_mag = np.log(np.abs(spec) + 1e-9)
    cep = np.fft.irfft(log_mag, axis=-1)
    # Below the shortest pitch period of a voice (about 1.7 ms): the envelope.
    keep = int(0.0017 * SR)
    cep[:, keep:-keep] = 0
    envelope = np.fft.rfft(cep, axis=-1).real
    bins = np.arange(spec.shape[-1])
    at = np.clip(bins / factor, 0, bins[-1])
    lo = np.floor(at).astype(int)
    hi = np.minimum(lo + 1, bins[-1])
    frac = (at - lo).astype(np.float32)
    moved = envelope[:, lo] * (1 - frac) + envelope[:, hi] * frac
    spec *= np.exp(np.clip(moved - envelope, -6, 6))
    out = np.zeros(len(pad), np.float64)
    norm = np.zeros(len(pad), np.float64)
    for i, frame in enumerate(np.fft.irfft(spec, n_fft, axis=-1)):
        out[i * hop:i * hop + n_fft] += frame * window
        norm[i * hop:i * hop + n_fft] += window ** 2
    out = out / np.maximum(norm, 1e-3)
    return out[n_fft:n_fft + len(x)].astype(np.float32)


@dataclasses.dataclass(frozen=True)
class Voices:
    """How the voices of a mixture are varied (`train/recipe.ini`'s
    [voices]); the defaults leave them as recorded."""
    band_limits: tuple = ()
    perturb_share: float = 0.0
    speed_percent: float = 0.0
    formant_percent: float = 0.0
    synthetic_share: float = 0.0


def speech_window(corpus, n, rng, voices=Voices(), source=None):
    """(n samples of speech, whether it is synthetic): of the source index
    `source` if given, else now and then of a synthetic voice; some are made
    into another speaker (see `Voices`)."""
    synthetic = source is None and corpus.synthetic is not None and rng.random() < voices.synthetic_share
    speech = (corpus.synthetic if synthetic else corpus.speech if source is None
              else corpus.speech[slice(*corpus.speech_sources[source])])
    # No draw for unvaried voices: plain mixes stay the clips they always were.
    if not voices.perturb_share or rng.random() >= voices.perturb_share:
        return _window(speech, n, rng), synthetic
    steps = round(voices.speed_percent * SPEED_BASE / 100)
    k = int(rng.integers(SPEED_BASE - steps, SPEED_BASE + steps + 1))
    x = _window(speech, n * k // SPEED_BASE + 64, rng)
    if k != SPEED_BASE:
        x = resample_poly(x, SPEED_BASE, k)[:n].astype(np.float32)
    x = x[:n]
    if voices.formant_percent:
        # The speed change moved the formants by k / SPEED_BASE with the
        # pitch; this puts them where this speaker's own should be.
        span = np.log1p(voices.formant_percent / 100)
        x = formant_shift(x, float(np.exp(rng.uniform(-span, span))) * SPEED_BASE / k)
    return x, synthetic


def mix_one(corpus, n, rng, snr_db=None, kind=None, room=True, plain=False, noise_source=None, speech_source=None,
            voices=Voices()):
    """Returns (noisy, clean, kind) for one segment of n samples; clean is the
    speech as the model should give it back: without the room's late echo.
    room=False keeps the speech dry; plain=True mixes the recordings as they
    are (one recorded noise, no room, filter, speed change or clipping), as an
    evaluation set of other sources would; its noise and speech come from
    the source indices `noise_source` and `speech_source` if given; `voices`
    says how the voices are varied (not in plain mixes)."""
    r = rng.random()
    kind = kind or ("noise-only" if r < 0.07 else "clean-only" if r < 0.14 else "mix")
    speech = np.zeros(n, np.float32)
    clean = speech
    synthetic = False
    if kind != "noise-only":
        # Row 0 is what the microphone hears, the last row the target; one row
        # when they are the same (dry speech), so that is filtered only once.
        window, synthetic = speech_window(corpus, n, rng, Voices() if plain else voices, speech_source)
        rows = window[None]
        if rng.random() < REVERB_SHARE and room and not plain:
            rows = np.stack(reverb(rows[0], rng))
        # Band limits among these stand for recordings made at 8 to 32 kHz.
        if rng.random() < 0.5 and not plain:
            rows = _shape_spectrum(rows, random_eq(rng, limits=voices.band_limits or (24000,)))
        level = _active_rms(rows[0])
        if level > 0:
            rows = rows * (10 ** (rng.uniform(-45, -15) / 20) / level)
        speech, clean = rows[0], rows[-1]
    noise = np.zeros(n, np.float32)
    if kind != "clean-only":
        if plain:
            noise = real_noise(corpus, n, rng, noise_source)
        else:
            noise = noise_sample(corpus, n, rng)
            if rng.random() < 0.2:
                noise = noise + noise_sample(corpus, n, rng) * rng.uniform(0.2, 1)
        level = _rms(noise)
        if kind == "noise-only" or _active_rms(speech) == 0:
            target = 10 ** (rng.uniform(-60, -15) / 20)
        else:
            snr = snr_db if snr_db is not None else (rng.uniform(-5, 25) if rng.random() < 0.75 else rng.uniform(25, 35))
            target = _active_rms(speech) * 10 ** (-snr / 20)
        noise *= target / max(level, 1e-12)
    noisy = speech + noise
    peak = np.abs(noisy).max()
    if peak > 0.99:
        clean = clean * (0.99 / peak)
        noisy *= 0.99 / peak
    # An overdriven microphone or converter: the voice comes back unclipped.
    if kind == "mix" and not plain and rng.random() < CLIP_SHARE:
        limit = min(peak, 0.99) * 10 ** (-rng.uniform(1, 6) / 20)
        noisy = np.clip(noisy, -limit, limit)
    if synthetic:
        noisy, clean = _shape_spectrum(np.stack([noisy, clean]), lambda f: _lowpass_db(f, SYNTHETIC_BAND, 0.02))
    elif not plain and rng.random() < MIC_LOWPASS_SHARE:
        # What the chain removes from the voice cannot come back either.
        noisy, clean = _shape_spectrum(np.stack([noisy, clean]), mic_lowpass(rng))
    return noisy.astype(np.float32), clean.astype(np.float32), kind


# The runtime stops running the networks a few hops into a digitally quiet
# run (mean square below this) and resumes with the states it had before:
# 2 quiet hops reach the networks after a hop without gains, 3 after one with.
QUIET_POWER = 1e-7


def drop_skipped_hops(noisy, clean, rng, hop=480):
    """The pair as the runtime's networks see it: hops the runtime skips in
    quiet runs are removed, and silence fills the end back to length."""
    quiet = _hop_power(noisy, hop) < QUIET_POWER
    if quiet.sum() < 3:
        return noisy, clean
    seen = rng.integers(2, 4)
    keep = np.ones(len(noisy), bool)
    run = 0
    for i, q in enumerate(quiet):
        run = run + 1 if q else 0
        if run > seen:
            keep[i * hop:(i + 1) * hop] = False
    if keep.all():
        return noisy, clean
    pad = np.zeros(len(noisy) - keep.sum(), np.float32)
    return np.concatenate([noisy[keep], pad]), np.concatenate([clean[keep], pad])


def batch(corpus, size, n, rng, plain=False, voices=Voices()):
    pairs = [drop_skipped_hops(*mix_one(corpus, n, rng, plain=plain, voices=voices)[:2], rng) for _ in range(size)]
    return np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs])
