import torch

from korvalin import enhance
from korvalin import torch_features as tf

T, D, E = 10, tf.NB_DF, tf.NB_ERB


def _inputs(seed=0):
    g = torch.Generator().manual_seed(seed)
    spec = torch.complex(torch.randn(1, T, tf.FREQ_BINS, generator=g), torch.randn(1, T, tf.FREQ_BINS, generator=g))
    m = torch.rand(1, 1, T, E, generator=g)
    coefs = torch.zeros(1, T, D, 10)
    coefs[..., 4] = 1.0  # real part of coefficient 2: the middle of the five frames
    return spec, m, coefs


def test_outputs_act_two_frames_late_and_deep_filter_centres_on_target():
    spec, m, coefs = _inputs()
    out = enhance.apply(spec, m, coefs)
    gains = m[0, 0][:, tf.BAND_INDEX]
    for s in range(T - 2):
        assert torch.allclose(out[0, s, D:], spec[0, s, D:] * gains[s + 2, D:])
        assert torch.allclose(out[0, s, :D], spec[0, s, :D])
    assert torch.equal(out[0, T - 2:], spec[0, T - 2:])


def test_deep_filter_reaches_two_frames_back_and_ahead():
    spec, m, coefs = _inputs(1)
    coefs.zero_()
    coefs[..., 0] = 1.0   # oldest frame
    coefs[..., 8] = 2.0   # newest frame
    out = enhance.apply(spec, m, coefs)
    for s in range(T - 2):
        older = spec[0, s - 2, :D] if s >= 2 else torch.zeros(D, dtype=spec.dtype)
        assert torch.allclose(out[0, s, :D], older + 2 * spec[0, s + 2, :D])


def test_lsnr_picks_the_stages():
    spec, m, coefs = _inputs(2)
    coefs.zero_()  # deep filter, when applied, silences the low bins
    gains = m[0, 0][:, tf.BAND_INDEX]
    cases = [(-12.0, "silence"), (-10.0, "both"), (20.0, "both"), (25.0, "gains"), (30.0, "gains"), (31.0, "pass")]
    lsnr = torch.tensor([c[0] for c in cases] + [0.0] * (T - len(cases)))
    lsnr = torch.cat([torch.zeros(2), lsnr[: T - 2]]).reshape(1, T, 1)
    out = enhance.apply(spec, m, coefs, lsnr=lsnr)
    for s, (_, stage) in enumerate(cases):
        want = {"silence": torch.zeros_like(spec[0, s]),
                "both": torch.cat([torch.zeros(D, dtype=spec.dtype), spec[0, s, D:] * gains[s + 2, D:]]),
                "gains": spec[0, s] * gains[s + 2],
                "pass": spec[0, s]}[stage]
        assert torch.allclose(out[0, s], want), stage
