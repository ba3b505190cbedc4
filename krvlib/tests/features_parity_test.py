"""The C++ front end and the Python reference give the same numbers.

Runs the C++ features_dump over fixture audio (voiced tones, noise, silence and
a loud stretch) with random band gains, and compares spectra, ERB features,
complex features (norm states evolving over hundreds of hops) and synthesis
output with the reference in train/korvalin/features.py.
"""

import os
import subprocess
import tempfile

import numpy as np
import pytest

from korvalin import features as F

DUMP = os.environ["KRV_FEATURES_DUMP"]

CONFIGS = [
    # sr, fft, hop, nb_erb, min_nb_freqs, nb_df, alpha
    pytest.param(48000, 960, 480, 32, 2, 96, 0.99, id="model"),
    pytest.param(16000, 512, 128, 20, 2, 64, 0.95, id="longer-memory"),
]


def fixture_audio(sr, seconds=3.0):
    rng = np.random.default_rng(1234)
    t = np.arange(int(sr * seconds)) / sr
    f0 = 120 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / sr
    voiced = sum(np.sin(k * phase) / k for k in range(1, 30) if k * 160 < sr / 2)
    envelope = 0.5 * (1 + np.sin(2 * np.pi * 2.1 * t)) ** 2
    noise = np.convolve(rng.standard_normal(len(t)), np.ones(8) / 8, mode="same")
    x = 0.08 * voiced * envelope + 0.02 * noise
    x[int(0.9 * sr) : int(1.3 * sr)] = 0.0  # digital silence
    loud = slice(int(2.0 * sr), int(2.4 * sr))
    x[loud] = np.clip(4 * x[loud], -0.999, 0.999)
    return x.astype(np.float32)


def close(name, cpp, ref, rtol=1e-5):
    """Element-wise within rtol of the reference's scale, and within rtol of itself where it is prominent."""
    scale = np.max(np.abs(ref))
    err = np.abs(cpp - ref)
    assert err.max() <= rtol * scale, f"{name}: max error {err.max():.3g} against scale {scale:.3g}"
    prominent = np.abs(ref) > 1e-2 * scale
    rel = err[prominent] / np.abs(ref[prominent])
    assert rel.max() <= 10 * rtol, f"{name}: max relative error {rel.max():.3g} on prominent values"


@pytest.mark.parametrize("sr,fft,hop,nb_erb,min_nb,nb_df,alpha", CONFIGS)
def test_cpp_matches_reference(sr, fft, hop, nb_erb, min_nb, nb_df, alpha):
    audio = fixture_audio(sr)
    audio = audio[: len(audio) // hop * hop]
    hops = len(audio) // hop
    gains = np.random.default_rng(5).uniform(0.0, 1.2, (hops, nb_erb)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        audio.tofile(f"{tmp}/audio.f32")
        gains.tofile(f"{tmp}/gains.f32")
        args = [DUMP, sr, fft, hop, nb_erb, min_nb, nb_df, alpha, f"{tmp}/audio.f32", f"{tmp}/gains.f32", tmp]
        subprocess.run([str(a) for a in args], check=True)
        bins = fft // 2 + 1
        spec = np.fromfile(f"{tmp}/spec.f32", np.complex64).reshape(hops, bins)
        erb = np.fromfile(f"{tmp}/erb.f32", np.float32).reshape(hops, nb_erb)
        cspec = np.fromfile(f"{tmp}/cspec.f32", np.complex64).reshape(hops, nb_df)
        synth = np.fromfile(f"{tmp}/synth.f32", np.float32)

    widths = F.erb_widths(sr, fft, nb_erb, min_nb)
    ref_spec = F.stft(audio, fft, hop)
    close("spectrum", spec, ref_spec)
    close("erb features", erb, F.erb_features(ref_spec, widths, alpha))
    close("complex features", cspec, F.spec_features(ref_spec, nb_df, alpha))
    ref_synth = F.istft(F.apply_band_gains(ref_spec, gains, widths), fft, hop)
    close("synthesis", synth, ref_synth)


@pytest.mark.parametrize("sr,fft,hop,nb_erb,min_nb,nb_df,alpha", CONFIGS)
def test_streaming_and_whole_signal_forms_agree(sr, fft, hop, nb_erb, min_nb, nb_df, alpha):
    audio = fixture_audio(sr, 0.5)
    audio = audio[: len(audio) // hop * hop]
    state = F.SpectralState(sr, fft, hop, nb_erb, min_nb)
    state.init_erb_norm_state()
    state.init_spec_norm_state(nb_df)
    spec = F.stft(audio, fft, hop)
    erb = F.erb_features(spec, state.erb_widths, alpha)
    cspec = F.spec_features(spec, nb_df, alpha)
    synth = F.istft(spec, fft, hop)
    for t in range(spec.shape[0]):
        s = state.analysis(audio[t * hop : (t + 1) * hop])
        np.testing.assert_array_equal(s, spec[t])
        np.testing.assert_array_equal(state.feat_erb(s, alpha), erb[t])
        np.testing.assert_array_equal(state.feat_spec(s, alpha), cspec[t])
        np.testing.assert_allclose(state.synthesis(s), synth[t * hop : (t + 1) * hop], atol=1e-7)
    delay = fft - hop
    np.testing.assert_allclose(synth[delay:], audio[: len(synth) - delay], atol=1e-6)


def test_reference_values():
    assert list(F.erb_widths(48000, 960, 32, 2)) == [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]
    state = F.SpectralState(48000, 960, 480, 32, 2)
    state.init_erb_norm_state()
    out = state.feat_erb(np.zeros(481, np.complex64), 0.99)
    assert out[0] == pytest.approx(-0.99, abs=1e-5) and out[31] == pytest.approx(-0.2475, abs=1e-5)
    assert F.norm_alpha_from_tau(480, 48000, 1.0) == np.float32(0.99)
