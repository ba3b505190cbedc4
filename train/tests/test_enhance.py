import numpy as np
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


def _per_hop_reference(model, audio, hops):
    """The runtime's hop loop written out literally: queues of 7 and 5 frames, stage choice, synthesis."""
    import numpy as np
    from korvalin import features as ref
    st = ref.SpectralState(tf.SR, tf.FFT, tf.HOP, tf.NB_ERB, tf.MIN_ERB_FREQS)
    st.init_erb_norm_state()
    st.init_spec_norm_state(D)
    zero = np.zeros(tf.FREQ_BINS, np.complex64)
    out_queue, history = [zero] * 7, [zero] * 5
    erb_feats, spec_feats, out = [], [], []
    for h in range(hops):
        spec = st.analysis(audio[h * tf.HOP:(h + 1) * tf.HOP])
        out_queue = out_queue[1:] + [spec.copy()]
        history = history[1:] + [spec.copy()]
        erb_feats.append(st.feat_erb(spec, tf.ALPHA))
        spec_feats.append(st.feat_spec(spec, tf.ALPHA, D))
        fe = torch.from_numpy(np.stack(erb_feats))[None, None]
        sp = torch.from_numpy(np.stack(spec_feats))
        fs = torch.stack([sp.real, sp.imag])[None]
        with torch.no_grad():  # a causal network run on the prefix gives the streaming output of the last frame
            m, coefs, lsnr = model(fe, fs)
        lsnr = float(lsnr[0, -1, 0])
        stage1 = enhance.MIN_LSNR <= lsnr <= enhance.MAX_LSNR_ERB
        stage2 = stage1 and lsnr <= enhance.MAX_LSNR_DF
        target = out_queue[4].copy()
        if stage1:
            target = ref.apply_band_gains(target, m[0, 0, -1].numpy(), st.erb_widths)
        elif lsnr < enhance.MIN_LSNR:
            target = target * 0
        if stage2:
            c = coefs[0, -1].numpy().reshape(D, 5, 2)
            c = c[..., 0] + 1j * c[..., 1]
            target[:D] = sum(history[i][:D] * c[:, i] for i in range(5))
        out.append(st.synthesis(target))
    return np.concatenate(out)


def test_batch_form_matches_the_hop_by_hop_loop():
    from korvalin.model import Korvalin
    torch.manual_seed(4)
    model = Korvalin().eval()
    hops = 12
    g = torch.Generator().manual_seed(9)
    audio = torch.randn(hops * tf.HOP, generator=g) * 0.05
    want = _per_hop_reference(model, audio.numpy(), hops)
    x = tf.analysis(audio[None])
    fe, fs = tf.network_inputs(tf.feat_erb(x), tf.feat_spec(x))
    with torch.no_grad():
        m, coefs, lsnr = model(fe, fs)
        got = tf.synthesis(enhance.apply(x, m, coefs, lsnr=lsnr))[0].numpy()
    # The loop emits frame s at hop s + 2. Its first two hops synthesise frames -2 and -1 (zero
    # targets, deep-filtered from the new frames), which the batch form lacks: start one hop later.
    n = (hops - 2) * tf.HOP
    np.testing.assert_allclose(want[3 * tf.HOP:], got[tf.HOP:n], atol=2e-5 * abs(want).max())
