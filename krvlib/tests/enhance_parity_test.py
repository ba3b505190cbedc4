"""DfModel::process and a Python mirror of the per-hop enhancement agree.

The mirror uses the training pipeline's front end (train/korvalin/features.py)
and runs the three networks of the built-in archive in ONNX Runtime over whole
sequences at once (no streaming), then applies the stages, the deep filter and
the synthesis hop by hop. A decoder's state only advances on the hops where it
runs, so each decoder gets the sequence of exactly those hops.
"""

import configparser
import os
import subprocess
import tarfile
import tempfile

import numpy as np
import pytest

from korvalin import enhance
from korvalin import features as F
from korvalin import ort

DUMP = os.environ["KRV_ENHANCE_DUMP"]
ARCHIVE = os.environ["KRV_MODEL_ARCHIVE"]
SR, FFT, HOP, NB_ERB, NB_DF, ORDER, LOOKAHEAD, ALPHA = 48000, 960, 480, 32, 96, 5, 2, 0.99

pytestmark = pytest.mark.skipif(not ort.available(), reason="tools/reference has no node_modules (npm ci)")


def networks():
    """The three networks, and the stage bounds as the runtime reads them (the training's where absent)."""
    with tarfile.open(ARCHIVE, "r:gz") as tar:
        members = {os.path.basename(m.name): m for m in tar.getmembers() if m.isfile()}
        nets = {name: tar.extractfile(members[name]).read() for name in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx")}
        config = configparser.ConfigParser()
        config.read_string(tar.extractfile(members["config.ini"]).read().decode())
    return nets, [config.getfloat("korvalin", k, fallback=v) for k, v in enhance.STAGE_BOUNDS.items()]


def audio(seconds=3.0):
    rng = np.random.default_rng(7)
    t = np.arange(int(SR * seconds)) / SR
    phase = 2 * np.pi * np.cumsum(140 + 30 * np.sin(2 * np.pi * 0.5 * t)) / SR
    voiced = sum(np.sin(k * phase) / k for k in range(1, 40))
    envelope = 0.5 * (1 + np.sin(2 * np.pi * 3.0 * t)) ** 2
    return (0.06 * voiced * envelope + 0.02 * rng.standard_normal(len(t))).astype(np.float32)


def mirror(x, nets, bounds):
    min_lsnr, max_erb, max_df = bounds
    hops = len(x) // HOP
    state = F.SpectralState(SR, FFT, HOP, NB_ERB, 2)
    state.init_erb_norm_state()
    state.init_spec_norm_state(NB_DF)
    spectra, erb, spec = [], [], []
    for h in range(hops):
        s = state.analysis(x[h * HOP:(h + 1) * HOP])
        spectra.append(s)
        erb.append(state.feat_erb(s, ALPHA))
        c = state.feat_spec(s, ALPHA, NB_DF)
        spec.append(np.stack([c.real, c.imag]))
    feat_erb = np.asarray(erb, np.float32)[None, None]                # [1,1,T,32]
    feat_spec = np.asarray(spec, np.float32).transpose(1, 0, 2)[None]  # [1,2,T,96]
    enc = ort.run(nets["enc.onnx"], {"feat_erb": feat_erb, "feat_spec": feat_spec})
    lsnr = enc["lsnr"].reshape(-1)
    stage1 = ~((lsnr < min_lsnr) | (lsnr > max_erb))
    stage2 = stage1 & ~(lsnr > max_df)

    def frames(name, idx):
        a = enc[name]
        return a[:, idx] if a.ndim == 3 else a[:, :, idx]

    i1, i2 = np.flatnonzero(stage1), np.flatnonzero(stage2)
    gains, coefs = {}, {}
    if len(i1):
        m = ort.run(nets["erb_dec.onnx"], {n: frames(n, i1) for n in ("emb", "e3", "e2", "e1", "e0")})
        m = next(iter(m.values()))[0, 0]
        gains = {t: m[k] for k, t in enumerate(i1)}
    if len(i2):
        out = ort.run(nets["df_dec.onnx"], {"emb": frames("emb", i2), "c0": frames("c0", i2)})["coefs"][0]
        coefs = {t: out[k].reshape(NB_DF, ORDER, 2) for k, t in enumerate(i2)}

    zero = np.zeros(FFT // 2 + 1, np.complex64)
    aligned = [zero] * (LOOKAHEAD + ORDER)
    history = [zero] * max(LOOKAHEAD, ORDER)
    out = np.zeros(hops * HOP, np.float32)
    for h in range(hops):
        aligned = aligned[1:] + [spectra[h].copy()]
        history = history[1:] + [spectra[h].copy()]
        target = aligned[ORDER - 1]
        if h in gains:
            target = F.apply_band_gains(target, gains[h], state.erb_widths)
        elif lsnr[h] < min_lsnr:
            target = target * 0
        cur = target.copy()
        if h in coefs:
            w = coefs[h][..., 0] + 1j * coefs[h][..., 1]
            cur[:NB_DF] = sum(history[i][:NB_DF] * w[:, i] for i in range(min(len(history), ORDER)))
        out[h * HOP:(h + 1) * HOP] = state.synthesis(cur.astype(np.complex64))
    return out, lsnr


def test_process_matches_the_python_mirror():
    x = audio()
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, n) for n in ("in.f32", "out.f32", "lsnr.f32")]
        x.tofile(paths[0])
        subprocess.run([DUMP, *paths], check=True)
        cpp = np.fromfile(paths[1], np.float32)
        cpp_lsnr = np.fromfile(paths[2], np.float32)
    ref, ref_lsnr = mirror(x, *networks())
    np.testing.assert_allclose(cpp_lsnr, ref_lsnr, atol=1e-3)
    err = np.abs(cpp - ref)
    assert err.max() <= 1e-4 * np.abs(ref).max() + 1e-6, f"max error {err.max():.3g} at {err.argmax()}"
