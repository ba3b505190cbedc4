"""calvane-cli denoise and bench with the built-in model, as a user runs them."""

import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest
import soundfile as sf

CLI = os.environ["CALVANE_CLI"]


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120)


def high_band_noise(seconds, sr, channels, seed=3):
    """Noise between 6 and 12 kHz: above the deep-filtered bins, so the model
    only scales it. A trained model may remove most of it, so the alignment
    tests keep half of it with a 6 dB limit (LIMIT) and the lag shows in the
    cross-correlation whatever the weights make of it."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    spec = np.fft.rfft(rng.standard_normal((channels, n)), axis=1)
    f = np.fft.rfftfreq(n, 1 / sr)
    spec[:, (f < 6000) | (f > 12000)] = 0
    x = np.fft.irfft(spec, n, axis=1).T
    return (0.3 * x / np.abs(x).max()).astype(np.float32)


LIMIT = ("--atten-lim", "6")


def best_lag(a, b, max_lag=3000):
    """The shift of b against a with the largest correlation."""
    lags = range(-max_lag, max_lag + 1, 1)
    n = len(a) - 2 * max_lag
    core = a[max_lag:max_lag + n]
    return max(lags, key=lambda k: float(np.dot(core, b[max_lag + k:max_lag + k + n])))


@pytest.mark.parametrize("sr,channels,subtype", [(44100, 2, "PCM_16"), (48000, 1, "PCM_24"), (16000, 1, "FLOAT")])
def test_output_keeps_format_length_and_alignment(tmp_path, sr, channels, subtype):
    x = high_band_noise(2.0, sr, channels) if sr > 24000 else high_band_noise(2.0, 48000, channels)[::3]
    src, dst = tmp_path / "in.wav", tmp_path / "out.wav"
    sf.write(src, x, sr, subtype=subtype)
    r = run("denoise", str(src), str(dst), *LIMIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("denoised 2.00 s of audio") and "real-time factor" in r.stdout
    info = sf.info(dst)
    assert (info.samplerate, info.channels, info.subtype, info.frames) == (sr, channels, subtype, len(x))
    y, _ = sf.read(dst, dtype="float32", always_2d=True)
    assert np.all(np.isfinite(y)) and np.abs(y).max() > 1e-3
    if sr > 24000:
        for c in range(channels):
            assert best_lag(x.reshape(len(x), -1)[:, c], y[:, c]) == 0
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "out.wav"]


def test_no_delay_comp_keeps_the_model_lag_and_a_passthrough_limit_keeps_none(tmp_path):
    x = high_band_noise(2.0, 48000, 1)[:, 0]
    src = tmp_path / "in.wav"
    sf.write(src, x, 48000, subtype="FLOAT")
    assert run("denoise", str(src), str(tmp_path / "lag.wav"), "--no-delay-comp", *LIMIT).returncode == 0
    y, _ = sf.read(tmp_path / "lag.wav", dtype="float32")
    assert len(y) == len(x) and best_lag(x, y) == 1440

    assert run("denoise", str(src), str(tmp_path / "same.wav"), "--atten-lim", "0.005").returncode == 0
    y, _ = sf.read(tmp_path / "same.wav", dtype="float32")
    np.testing.assert_array_equal(y, x)


def test_bad_input_gives_one_line_and_no_output(tmp_path):
    good = tmp_path / "good.wav"
    sf.write(good, high_band_noise(0.5, 48000, 1), 48000)
    text = tmp_path / "text.wav"
    text.write_text("not audio\n")
    empty = tmp_path / "empty.wav"
    sf.write(empty, np.zeros((0, 1), np.float32), 48000)
    nan = tmp_path / "nan.wav"
    bad = high_band_noise(0.5, 48000, 1)
    bad[1000] = np.nan
    sf.write(nan, bad, 48000, subtype="FLOAT")
    flac = tmp_path / "audio.flac"
    sf.write(flac, high_band_noise(0.5, 48000, 1), 48000)
    cases = [
        (text, tmp_path / "o1.wav"),
        (empty, tmp_path / "o2.wav"),
        (nan, tmp_path / "o3.wav"),
        (flac, tmp_path / "o4.wav"),
        (tmp_path / "missing.wav", tmp_path / "o5.wav"),
        (good, tmp_path / "no" / "such" / "dir.wav"),
    ]
    for src, dst in cases:
        r = run("denoise", str(src), str(dst))
        assert r.returncode != 0, src
        assert r.stderr.count("\n") == 1 and r.stderr.startswith("calvane-cli"), r.stderr
        assert not dst.exists()
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".")], "temporary files left behind"
    for args in (["denoise", str(good)], ["denoise", str(good), "x.wav", "--atten-lim", "loud"], ["bench", "--seconds", "0"],
                 ["bench", "--kernels", "sse9"]):
        assert run(*args).returncode == 2


def test_the_input_is_never_written_over(tmp_path):
    src = tmp_path / "in.wav"
    sf.write(src, high_band_noise(0.5, 48000, 1), 48000)
    before = src.read_bytes()
    (tmp_path / "sub").mkdir()
    os.symlink(src, tmp_path / "alias.wav")
    os.link(src, tmp_path / "hard.wav")
    for dst in (src, tmp_path / "sub" / ".." / "in.wav", tmp_path / "alias.wav", tmp_path / "hard.wav"):
        r = run("denoise", str(src), str(dst))
        assert r.returncode == 1, dst
        assert r.stderr == f"calvane-cli: {dst}: is the input file; write the denoised copy elsewhere\n"
        assert src.read_bytes() == before
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".")], "temporary files left behind"


def test_ctrl_c_removes_the_partial_output(tmp_path):
    src, dst = tmp_path / "long.wav", tmp_path / "out.wav"
    sf.write(src, np.tile(high_band_noise(5.0, 48000, 1), (120, 1)), 48000)  # ten minutes
    p = subprocess.Popen([CLI, "denoise", str(src), str(dst)], stderr=subprocess.PIPE, text=True)
    # Interrupt once the temporary output exists, i.e. mid-run.
    for _ in range(3000):
        if any(f.startswith(".out.wav") for f in os.listdir(tmp_path)) or p.poll() is not None:
            break
        time.sleep(0.01)
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=60)
    assert p.returncode == 1 and "interrupted" in err, err
    assert sorted(os.listdir(tmp_path)) == ["long.wav"]


def test_model_from_an_archive_file(tmp_path):
    src = tmp_path / "in.wav"
    sf.write(src, high_band_noise(0.5, 48000, 1), 48000)
    r = run("denoise", str(src), str(tmp_path / "a.wav"), "--model", os.environ["KRV_MODEL_ARCHIVE"])
    assert r.returncode == 0, r.stderr
    assert run("denoise", str(src), str(tmp_path / "b.wav")).returncode == 0
    np.testing.assert_array_equal(sf.read(tmp_path / "a.wav")[0], sf.read(tmp_path / "b.wav")[0])
    r = run("denoise", str(src), str(tmp_path / "c.wav"), "--model", str(src))
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and not (tmp_path / "c.wav").exists()


def test_bench_prints_one_json_object():
    r = run("bench", "--seconds", "1")
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    assert j["hops"] == 100 and j["model_load_ms"] > 0 and j["real_time_factor"] > 0
    for part in ("hop_us", "front_end_us", "encoder_us"):
        assert j[part]["mean"] > 0 and j[part]["p99"] > 0 and j[part]["runs"] > 0
    # The speech keeps every network running (only the first hop, before the
    # encoder has seen a frame, may skip the decoders).
    for part in ("erb_decoder_us", "df_decoder_us"):
        assert j[part]["runs"] >= j["hops"] - 1, part
    assert j["cpu"]["l2_kib"] > 0 and j["kernels"] in ("portable", "avx2-fma", "avx512")


def test_bench_runs_the_kernel_table_asked_for():
    for args, env in ((["--kernels", "portable"], {}), ([], {"KRV_ONNX_KERNELS": "portable"})):
        r = subprocess.run([CLI, "bench", "--seconds", "0.2", *args], capture_output=True, text=True,
                           env={**os.environ, **env})
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["kernels"] == "portable"
