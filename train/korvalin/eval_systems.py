"""The systems under evaluation and the DNSMOS ear, each run as users run it.

The model goes through the application's own denoiser (`calvane-cli
denoise`), RNNoise through the WebAssembly build the reference tools use,
DNSMOS P.835 through ONNX Runtime (both in `eval_run.mjs`).
"""
import configparser
import io
import json
import os
import subprocess

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

from . import archive, enhance
from . import torch_features as tf
from .train_cli import REPO

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "eval_run.mjs")
CLI = os.path.join(REPO, "build", "calvane-cli")
# Kept beside the repository, not in it: KORVALIN_DNSMOS_DIR names another folder.
DNSMOS_DIR = os.environ.get("KORVALIN_DNSMOS_DIR", os.path.join(os.path.dirname(REPO), "shared", "eval", "dnsmos"))
DNSMOS_MODEL = "sig_bak_ovr.onnx"


def run_denoiser(archive_path, clips, tmp):
    """All clips through the C++ denoiser at once, one channel (and model state) each."""
    src, dst = os.path.join(tmp, "kv_in.wav"), os.path.join(tmp, "kv_out.wav")
    sf.write(src, np.stack(clips, axis=1), tf.SR, subtype="FLOAT")
    subprocess.run([CLI, "denoise", src, dst, "--model", archive_path], check=True, stdout=subprocess.DEVNULL)
    out, _ = sf.read(dst, dtype="float32", always_2d=True)
    return list(out.T)


def run_rnnoise(clips, tmp):
    pairs = []
    for i, x in enumerate(clips):
        src, dst = os.path.join(tmp, f"rn_in{i}.f32"), os.path.join(tmp, f"rn_out{i}.f32")
        np.asarray(x, np.float32).tofile(src)
        pairs.append((src, dst))
    lst = os.path.join(tmp, "rn_list.json")
    with open(lst, "w") as f:
        json.dump(pairs, f)
    subprocess.run(["node", RUNNER, "rnnoise", lst], check=True)
    out = [np.fromfile(dst, np.float32) for _, dst in pairs]
    for src, dst in pairs:
        os.remove(src)
        os.remove(dst)
    return out


def dnsmos(signals, tmp):
    """[{sig, bak, ovrl}] of 48 kHz signals, heard at 16 kHz."""
    model = os.path.join(DNSMOS_DIR, DNSMOS_MODEL)
    if not os.path.exists(model):
        raise FileNotFoundError(f"{model} is missing (KORVALIN_DNSMOS_DIR names the folder holding {DNSMOS_MODEL})")
    files = []
    for i, s in enumerate(signals):
        f = os.path.join(tmp, f"d{i}.f32")
        resample_poly(np.asarray(s, np.float64), 1, 3).astype(np.float32).tofile(f)
        files.append(f)
    lst, out = os.path.join(tmp, "list.json"), os.path.join(tmp, "scores.json")
    with open(lst, "w") as f:
        json.dump(files, f)
    subprocess.run(["node", RUNNER, "dnsmos", model, lst, out], check=True)
    with open(out) as f:
        scores = json.load(f)
    for f in files:
        os.remove(f)
    return [scores[f] for f in files]


def without_deep_filter(archive_path, out_path):
    """A copy of the archive whose config never lets the deep-filter stage
    run (its upper LSNR bound below the lower one), so the band gains act on
    every bin; the denoiser reads the bounds from config.ini."""
    members = archive.read(archive_path)
    c = configparser.ConfigParser()
    c.optionxform = str
    c.read_string(members["config.ini"].decode())
    low = c.getfloat("korvalin", "min_lsnr_db", fallback=enhance.MIN_LSNR)
    c["korvalin"]["max_lsnr_df_db"] = f"{low - 1:g}"
    buf = io.StringIO()
    c.write(buf)
    members["config.ini"] = buf.getvalue().encode()
    archive.write(members, out_path)
    return out_path
