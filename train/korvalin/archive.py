"""The model archive: three ONNX networks, config.ini and version.txt in a gzip'd tar.

Weights travel only inside the ONNX graphs; they are read back by exporting a
marker model whose every parameter element holds its own index, which shows
where each element lands among the initialisers.
"""
import configparser
import gzip
import io
import os
import re
import tarfile
import tempfile

import numpy as np
import onnx
import torch
from onnx import numpy_helper

from .model import Korvalin
from . import enhance, onnx_clean

ARCHIVE_NAME = "Korvalin3_onnx.tar"
# The archive the program embeds, which export writes and training may start from.
BUILTIN = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "model", ARCHIVE_NAME + ".gz"))
MEMBER_DIR = "export"
MARKER_BASE = 1_000_000.0
STFT = dict(sr=48000, fft_size=960, hop_size=480, min_nb_erb_freqs=2)
CONV_LOOKAHEAD = 2
DF_LOOKAHEAD = 2


def _io_names(cfg):
    n, s = "N", "S"
    ch, erb, df = cfg["conv_ch"], cfg["nb_erb"], cfg["nb_df"]
    enc_out = dict(e0=[n, ch, s, erb], e1=[n, ch, s, erb // 2], e2=[n, ch, s, erb // 4],
                   e3=[n, ch, s, erb // 4], emb=[n, s, cfg["emb_dim"]], c0=[n, ch, s, df],
                   lsnr=[n, s, 1])
    return {
        "enc": (["feat_erb", "feat_spec"], enc_out),
        "erb_dec": (["emb", "e3", "e2", "e1", "e0"], dict(m=[n, 1, s, erb])),
        "df_dec": (["emb", "c0"], dict(coefs=[n, s, df, cfg["df_order"] * 2], band_gains=[n, 1, s, erb])),
    }


def example_inputs(cfg, frames=7, batch=1, seed=0):
    g = torch.Generator().manual_seed(seed)
    ch, erb, df = cfg["conv_ch"], cfg["nb_erb"], cfg["nb_df"]

    def r(*shape):
        return torch.randn(*shape, generator=g)
    return {
        "enc": (r(batch, 1, frames, erb), r(batch, 2, frames, df)),
        "erb_dec": (r(batch, frames, cfg["emb_dim"]).relu(), r(batch, ch, frames, erb // 4).relu(),
                    r(batch, ch, frames, erb // 4).relu(), r(batch, ch, frames, erb // 2).relu(),
                    r(batch, ch, frames, erb).relu()),
        "df_dec": (r(batch, frames, cfg["emb_dim"]).relu(), r(batch, ch, frames, df).relu()),
    }


def export_graphs(model):
    """Return {'enc': ModelProto, 'erb_dec': ..., 'df_dec': ...}, cleaned."""
    model = model.eval()
    cfg = model.config
    names = _io_names(cfg)
    inputs = example_inputs(cfg)
    graphs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for key in ("enc", "erb_dec", "df_dec"):
            in_names, outs = names[key]
            out_names = list(outs)
            dyn = {}
            for name, shape in outs.items():
                dyn[name] = {i: d for i, d in enumerate(shape) if isinstance(d, str)}
            for name, tensor in zip(in_names, inputs[key]):
                dyn[name] = {0: "N", (1 if tensor.dim() == 3 else 2): "S"}
            path = os.path.join(tmp, key + ".onnx")
            with torch.no_grad():
                torch.onnx.export(getattr(model, key), inputs[key], path, opset_version=12,
                                  input_names=in_names, output_names=out_names,
                                  dynamic_axes=dyn, do_constant_folding=True)
            graph = onnx.load(path)
            graphs[key] = onnx_clean.clean(graph, outs)
    return graphs


def config_ini(cfg):
    c = configparser.ConfigParser()
    c.optionxform = str
    c["train"] = {"model": "korvalin3"}
    c["df"] = {**{k: str(v) for k, v in STFT.items()},
               "nb_erb": str(cfg["nb_erb"]), "nb_df": str(cfg["nb_df"]),
               "df_order": str(cfg["df_order"]), "df_lookahead": str(DF_LOOKAHEAD),
               "norm_tau": "1", "lsnr_max": str(int(cfg["lsnr_max"])),
               "lsnr_min": str(int(cfg["lsnr_min"]))}
    c["korvalin"] = {"conv_lookahead": str(CONV_LOOKAHEAD), "conv_ch": str(cfg["conv_ch"]),
                     "df_order": str(cfg["df_order"]), "emb_dim": str(cfg["emb_dim"]),
                     "gru_hidden": str(cfg["hidden"]),
                     **{k: str(v) for k, v in enhance.STAGE_BOUNDS.items()}}
    if cfg.get("df_bins"):
        c["korvalin"]["df_bins"] = str(cfg["df_bins"])
    buf = io.StringIO()
    c.write(buf)
    return buf.getvalue()


def model_config_from_ini(text):
    c = configparser.ConfigParser()
    c.read_string(text)
    return dict(nb_erb=c.getint("df", "nb_erb"), nb_df=c.getint("df", "nb_df"),
                df_order=c.getint("df", "df_order"), conv_ch=c.getint("korvalin", "conv_ch"),
                emb_dim=c.getint("korvalin", "emb_dim"), hidden=c.getint("korvalin", "gru_hidden"),
                lsnr_min=c.getfloat("df", "lsnr_min"), lsnr_max=c.getfloat("df", "lsnr_max"),
                df_bins=c.getint("korvalin", "df_bins", fallback=0))


def pack(graphs, cfg, version, path, mtime=0):
    """Write a reproducible archive (fixed times, PAX headers)."""
    members = {f"{k}.onnx": graphs[k].SerializeToString() for k in ("enc", "erb_dec", "df_dec")}
    members["config.ini"] = config_ini(cfg).encode()
    members["version.txt"] = (version.strip() + "\n").encode()
    write(members, path, mtime)


def write(members, path, mtime=0):
    """{member name: bytes} as an archive, in the members' order."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(f"{MEMBER_DIR}/{name}")
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            tar.addfile(info, io.BytesIO(data))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        with gzip.GzipFile(filename=ARCHIVE_NAME, mode="wb", fileobj=f, mtime=mtime, compresslevel=9) as gz:
            gz.write(raw.getvalue())
    os.replace(tmp, path)


def read(path):
    """Return {member last component: bytes}."""
    out = {}
    with tarfile.open(path, "r:gz") as tar:
        for m in tar.getmembers():
            if m.isfile():
                out[m.name.replace("\\", "/").rsplit("/", 1)[-1]] = tar.extractfile(m).read()
    return out


def _stable_names(graph):
    """(initialiser, name) pairs whose names do not depend on the exporter's
    numbering: ONNX names the unnamed weights (a GRU's, a MatMul's) by a
    counter that any new node in the graph shifts, so those are named by
    their kind, shape and order instead, and archives of an older export
    still load."""
    seen = {}
    for init in graph.graph.initializer:
        m = re.fullmatch(r"onnx::(\w+?)_\d+", init.name)
        if m:
            kind = (m.group(1), tuple(init.dims))
            seen[kind] = seen.get(kind, 0) + 1
            yield init, f"onnx::{m.group(1)}{list(init.dims)}#{seen[kind]}"
        else:
            yield init, init.name


def _marker_layout(cfg):
    """Map each initialiser of each graph to flat indices into the parameter vector."""
    model = Korvalin(**cfg)
    params = list(model.parameters())
    total = sum(p.numel() for p in params)
    assert MARKER_BASE + total < 2 ** 24, "marker indices must stay exact in float32"
    with torch.no_grad():
        start = 0
        for p in params:
            p.copy_(torch.arange(start, start + p.numel(), dtype=torch.float64)
                    .add(MARKER_BASE).reshape(p.shape).float())
            start += p.numel()
    layout = {}
    for key, graph in export_graphs(model).items():
        for init, name in _stable_names(graph):
            v = numpy_helper.to_array(init)
            if v.dtype != np.float32 or v.size == 0:
                continue
            idx = v.astype(np.float64).reshape(-1) - MARKER_BASE
            if idx.min() >= 0 and idx.max() < total and np.all(idx == np.round(idx)):
                layout[(key, name)] = idx.astype(np.int64)
    return model, layout, total


def version_line(run, step, audio_seconds):
    """How an archive names the training that made it; `training_progress` reads it back."""
    return f"korvalin3 run {run} step {step} ({audio_seconds / 3600:.1f} h of training audio)"


def training_progress(version):
    """(run, step, audio seconds) named by a version line, or None for other archives."""
    m = re.search(r"run (\S+) step (\d+) \(([\d.]+) h of training audio\)", version)
    return (m.group(1), int(m.group(2)), float(m.group(3)) * 3600) if m else None


def load_model(path):
    """Rebuild a Korvalin model from the weights inside an archive."""
    members = read(path)
    cfg = model_config_from_ini(members["config.ini"].decode())
    model, layout, total = _marker_layout(cfg)
    flat = np.full(total, np.nan, np.float32)
    for key in ("enc", "erb_dec", "df_dec"):
        graph = onnx.load_from_string(members[f"{key}.onnx"])
        for init, name in _stable_names(graph):
            idx = layout.get((key, name))
            if idx is not None:
                flat[idx] = numpy_helper.to_array(init).reshape(-1)
    missing = int(np.isnan(flat).sum())
    if missing:
        raise ValueError(f"archive lacks {missing} weights of the model")
    with torch.no_grad():
        start = 0
        for p in model.parameters():
            p.copy_(torch.from_numpy(flat[start:start + p.numel()]).reshape(p.shape))
            start += p.numel()
    return model.eval(), members.get("version.txt", b"").decode().strip()
