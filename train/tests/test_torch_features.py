import numpy as np
import pytest
import torch

from korvalin import features as ref
from korvalin import torch_features as tf


def test_band_layout_and_first_frame_of_silence():
    assert tf.WIDTHS == [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]
    erb = tf.feat_erb(torch.zeros(1, 1, tf.FREQ_BINS, dtype=torch.complex64))[0, 0]
    assert erb[0].item() == pytest.approx(-0.99, abs=1e-5)
    assert erb[-1].item() == pytest.approx(-0.2475, abs=1e-5)


def test_analysis_then_synthesis_is_one_hop_late():
    x = torch.randn(2, 20 * tf.HOP)
    y = tf.synthesis(tf.analysis(x))
    assert torch.allclose(y[:, : tf.HOP], torch.zeros(2, tf.HOP), atol=1e-6)
    assert torch.allclose(y[:, tf.HOP:], x[:, : -tf.HOP], atol=1e-5)


def test_matches_numpy_reference():
    rng = np.random.default_rng(3)
    # Speech-like level changes so the running means move.
    audio = (rng.standard_normal(60 * tf.HOP) * np.repeat(rng.uniform(0.001, 0.3, 60), tf.HOP)).astype(np.float32)
    spec_ref = ref.stft(audio, tf.FFT, tf.HOP)
    spec = tf.analysis(torch.from_numpy(audio)[None])[0]
    np.testing.assert_allclose(spec.numpy(), spec_ref, atol=2e-6 * np.abs(spec_ref).max())
    widths = ref.erb_widths(tf.SR, tf.FFT, tf.NB_ERB, tf.MIN_ERB_FREQS)
    np.testing.assert_allclose(tf.feat_erb(spec[None])[0].numpy(),
                               ref.erb_features(spec_ref, widths, tf.ALPHA), atol=2e-4)
    np.testing.assert_allclose(tf.feat_spec(spec[None])[0].numpy(),
                               ref.spec_features(spec_ref, tf.NB_DF, tf.ALPHA), rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(tf.synthesis(spec[None])[0].numpy(), ref.istft(spec_ref, tf.FFT, tf.HOP), atol=1e-5)
