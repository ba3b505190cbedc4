"""calvane-cli denoise and bench with the built-in model, as a user runs them."""

import gzip
import io
import json
import os
import re
import resource
import signal
import stat
import subprocess
import tarfile
import threading
import time

import numpy as np
import onnx
import pytest
import soundfile as sf
from onnx import helper, numpy_helper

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
                 ["bench", "--kernels", "sse9"], ["run", "--seconds", "inf"], ["run", "--input"], ["devices", "x"],
                 ["no-such-command"]):
        r = run(*args)
        assert r.returncode == 2 and r.stderr.count("\n") == 1 and "--help)" in r.stderr, (args, r.stderr)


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
    # The speech keeps every network running in nearly every hop: which
    # stages run is the model's own call, and a trained model may skip the
    # decoders in a hop or two of the generated speech (the first, before the
    # encoder has seen a frame, and where its level dips).
    for part in ("erb_decoder_us", "df_decoder_us"):
        assert j[part]["runs"] >= 0.9 * j["hops"], part
    assert j["cpu"]["l2_kib"] > 0 and j["kernels"] in ("portable", "avx2-fma", "avx512")


def test_bench_runs_the_kernel_table_asked_for():
    for args, env in ((["--kernels", "portable"], {}), ([], {"KRV_ONNX_KERNELS": "portable"})):
        r = subprocess.run([CLI, "bench", "--seconds", "0.2", *args], capture_output=True, text=True,
                           env={**os.environ, **env})
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["kernels"] == "portable"


# Every probe of a hostile input runs with this much address space, so that a
# runaway allocation fails the test instead of the machine.
ADDRESS_SPACE = 4 << 30


def limited(*args):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120, preexec_fn=limit)


def archive_variant(path, config=None, encoder=None):
    """The shipped archive with config.ini edited by (pattern, replacement) or
    enc.onnx edited by a function of its parsed model."""
    out = io.BytesIO()
    with tarfile.open(os.environ["KRV_MODEL_ARCHIVE"], "r:gz") as src, \
            tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as dst:
        for m in src.getmembers():
            data = src.extractfile(m).read()
            if config and m.name.endswith("config.ini"):
                data = re.sub(config[0], config[1], data.decode(), flags=re.M).encode()
            if encoder and m.name.endswith("enc.onnx"):
                model = onnx.load_model_from_string(data)
                encoder(model)
                data = model.SerializeToString()
            info = tarfile.TarInfo(m.name)
            info.size = len(data)
            dst.addfile(info, io.BytesIO(data))
    path.write_bytes(gzip.compress(out.getvalue(), 1))
    return path


def add_of_one_input_at_operator_set_18(model):
    model.opset_import[0].version = 18
    model.graph.node.append(helper.make_node("Add", ["feat_erb"], ["lone_add"]))
    model.graph.output.append(helper.make_tensor_value_info("lone_add", onnx.TensorProto.FLOAT, None))


def unused_convolution_of_stride_0(model):
    model.graph.initializer.append(numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "unused_w"))
    model.graph.node.append(helper.make_node("Conv", ["feat_erb", "unused_w"], ["unused"], strides=[1, 0],
                                             kernel_shape=[1, 1]))


def test_hostile_models_and_inputs_get_one_line_bounded_memory_and_leave_nothing(tmp_path):
    src = tmp_path / "in.wav"
    sf.write(src, high_band_noise(0.5, 48000, 1), 48000)
    one_hz = tmp_path / "one_hz.wav"  # 40 KB of 16-bit samples
    sf.write(one_hz, np.zeros(20000, np.float32), 1, subtype="PCM_16")
    (tmp_path / "folder").mkdir()
    before = sorted(os.listdir(tmp_path))

    def config(key, value):
        return archive_variant(tmp_path / "model.tar.gz", config=(rf"^{key} = .*$", f"{key} = {value}"))

    built = "calvane-cli: cannot build the model: "
    cases = [
        (lambda: config("sr", 1), src, built + "sr = 1 is out of range: it must be from 8000 to 192000"),
        (lambda: config("fft_size", 4294967296), src,
         built + "fft_size = 4294967296 is out of range: it must be from 960 to 16384 (at least twice hop_size = 480)"),
        (lambda: config("nb_erb", 100000000), src,
         built + "nb_erb = 100000000 is out of range: it must be from 4 to 240 "
                 "(bands of min_nb_erb_freqs = 2 within the 481 bins of fft_size = 960)"),
        (lambda: config("nb_df", 2000000000), src,
         built + "nb_df = 2000000000 is out of range: it must be from 1 to 481 (at most the 481 bins of fft_size = 960)"),
        (lambda: config("df_order", 1000000), src, built + "df_order = 1000000 is out of range: it must be from 1 to 64"),
        (lambda: config("df_lookahead", 1000000), src,
         built + "df_lookahead = 1000000 is out of range: it must be from 0 to 64"),
        (lambda: config("hop_size", 0), src, built + "hop_size = 0 is out of range: it must be from 1 to 8192"),
        (lambda: archive_variant(tmp_path / "model.tar.gz", encoder=add_of_one_input_at_operator_set_18), src,
         built + "operator set 18 is newer than the ONNX checker knows (17)"),
        (lambda: "/dev/zero", src, "calvane-cli: /dev/zero: is not a regular file, not a model archive"),
        (lambda: str(tmp_path / "folder"), src, f"calvane-cli: {tmp_path / 'folder'}: is a folder, not a model archive"),
        (None, one_hz, f"calvane-cli: {one_hz}: a sample rate of 1 Hz is outside the rates this tool takes "
                       "(8000 to 384000 Hz)"),
    ]
    for make_model, wav, message in cases:
        model = ["--model", str(make_model())] if make_model else []
        r = limited("denoise", str(wav), str(tmp_path / "out.wav"), *model)
        assert (r.returncode, r.stderr) == (1, message + "\n"), message
        (tmp_path / "model.tar.gz").unlink(missing_ok=True)
        assert sorted(os.listdir(tmp_path)) == before, "left behind: " + message

    # An encoder with an unused convolution of stride 0 is the encoder.
    model = archive_variant(tmp_path / "model.tar.gz", encoder=unused_convolution_of_stride_0)
    r = limited("denoise", str(src), str(tmp_path / "out.wav"), "--model", str(model), *LIMIT)
    assert r.returncode == 0, r.stderr
    assert run("denoise", str(src), str(tmp_path / "plain.wav"), *LIMIT).returncode == 0
    np.testing.assert_array_equal(sf.read(tmp_path / "out.wav")[0], sf.read(tmp_path / "plain.wav")[0])


def test_special_outputs_are_written_in_place_and_never_replaced(tmp_path):
    src = tmp_path / "in.wav"
    sf.write(src, high_band_noise(0.5, 48000, 1), 48000, subtype="PCM_16")
    assert run("denoise", str(src), str(tmp_path / "file.wav"), *LIMIT).returncode == 0
    expected = (tmp_path / "file.wav").read_bytes()
    listing = sorted(os.listdir(tmp_path))

    # Standard output: the file itself, the summary on standard error.
    r = subprocess.run([CLI, "denoise", str(src), "-", *LIMIT], capture_output=True, timeout=120)
    assert r.returncode == 0 and r.stdout == expected, r.stderr
    assert r.stderr.decode().startswith("denoised 0.50 s of audio")

    # A pipe gets the file as its reader reads it.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = {}
    reader = threading.Thread(target=lambda: got.update(data=fifo.read_bytes()))
    reader.start()
    r = run("denoise", str(src), str(fifo), *LIMIT)
    reader.join(timeout=60)
    assert r.returncode == 0 and got["data"] == expected, r.stderr
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)

    # Devices stay devices: null takes it all, full refuses it. As root the
    # tool could replace the system's own nodes, so it gets copies of them.
    null, full = "/dev/null", "/dev/full"
    if os.geteuid() == 0:
        null, full = str(tmp_path / "null"), str(tmp_path / "full")
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mknod(full, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    r = run("denoise", str(src), null, *LIMIT)
    assert r.returncode == 0, r.stderr
    r = run("denoise", str(src), full, *LIMIT)
    assert (r.returncode, r.stderr) == (1, f"calvane-cli: {full}: No space left on device\n")
    for device in (null, full):
        assert stat.S_ISCHR(os.stat(device).st_mode), device
        if device.startswith(str(tmp_path)):
            os.unlink(device)

    # Through a symbolic link the file it names is replaced, not the link.
    (tmp_path / "real.wav").write_bytes(b"old")
    os.symlink("real.wav", tmp_path / "link.wav")
    assert run("denoise", str(src), str(tmp_path / "link.wav"), *LIMIT).returncode == 0
    assert os.path.islink(tmp_path / "link.wav") and (tmp_path / "real.wav").read_bytes() == expected
    (tmp_path / "link.wav").unlink()
    (tmp_path / "real.wav").unlink()
    fifo.unlink()
    assert sorted(os.listdir(tmp_path)) == listing, "temporary files left behind"

    r = run("denoise", str(src), str(tmp_path))
    assert (r.returncode, r.stderr) == (1, f"calvane-cli: {tmp_path}: is a folder\n")
