import configparser
import gzip
import os
import re
import subprocess

import numpy as np
import onnx
import pytest
import torch

from korvalin import archive, ort, weight_grid
from korvalin.model import Korvalin


def engine_operators():
    """The inference engine's operator table: name -> (first, last operator set)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    tool = os.environ.get("KRV_ONNX_OPERATORS") or os.path.join(root, "build", "tests", "krv-onnx-operators")
    if not os.path.exists(tool):
        pytest.fail(f"{tool} is missing: build the engine first (scripts/build)")
    table = {}
    for line in subprocess.run([tool], check=True, capture_output=True, text=True).stdout.splitlines():
        name, since, until, _doc = line.split("\t")
        table[name] = (int(since), float("inf") if until == "-" else int(until))
    return table


CONTRACT = {
    "enc": (["feat_erb", "feat_spec"], {"e0": [1, 64, 1, 32], "e1": [1, 64, 1, 16], "e2": [1, 64, 1, 8],
                                        "e3": [1, 64, 1, 8], "emb": [1, 1, 512], "c0": [1, 64, 1, 96],
                                        "lsnr": [1, 1, 1]}),
    "erb_dec": (["emb", "e3", "e2", "e1", "e0"], {"m": [1, 1, 1, 32]}),
    "df_dec": (["emb", "c0"], {"coefs": [1, 1, 96, 10], "band_gains": [1, 1, 1, 32]}),
}


@pytest.fixture(scope="module", params=[0, 16], ids=["band-gains", "bin-filter"])
def exported(request):
    torch.manual_seed(5)
    model = Korvalin(df_bins=request.param).eval()
    # The power path and the bin-wise filter start at zero; with weight the checks below see them.
    torch.nn.init.normal_(model.enc.pow_fc.weight, std=0.05)
    if request.param:
        torch.nn.init.normal_(model.df_dec.res_out.weight, std=0.05)
    return model, archive.export_graphs(model)


def test_graphs_meet_the_contracts(exported):
    _, graphs = exported
    for key, (inputs, outputs) in CONTRACT.items():
        g = graphs[key]
        assert (g.ir_version, g.opset_import[0].version) == (7, 12)
        assert [i.name for i in g.graph.input] == inputs
        assert [o.name for o in g.graph.output] == list(outputs)
        ops = {n.op_type for n in g.graph.node}
        table = engine_operators()
        assert ops <= table.keys(), ops - table.keys()
        opset = g.opset_import[0].version
        assert all(table[op][0] <= opset <= table[op][1] for op in ops)
        assert "Identity" not in ops
        for out in g.graph.output:
            dims = [d.dim_param or d.dim_value for d in out.type.tensor_type.shape.dim]
            want = list(outputs[out.name])
            assert dims.count("S") == 1 and want[dims.index("S")] == 1
            want[dims.index("S")] = "S"
            assert dims[1:] == want[1:]
        onnx.checker.check_model(g)


@pytest.mark.parametrize("key", ["enc", "erb_dec", "df_dec"])
def test_networks_are_causal(exported, key):
    model, _ = exported
    inputs = archive.example_inputs(model.config, frames=12, seed=7)
    changed = tuple(t.clone() for t in inputs[key])
    for t in changed:
        if t.dim() == 3:
            t[:, 6:] += 1.0
        else:
            t[:, :, 6:] += 1.0
    with torch.no_grad():
        a = getattr(model, key)(*inputs[key])
        b = getattr(model, key)(*changed)
    a, b = (x if isinstance(x, tuple) else (x,) for x in (a, b))
    shapes = archive._io_names(model.config)[key][1].values()
    for x, y, shape in zip(a, b, shapes):
        past = (slice(None),) * shape.index("S") + (slice(0, 6),)
        assert torch.equal(x[past], y[past])
        assert not torch.equal(x, y)


@pytest.mark.skipif(not ort.available(), reason="onnxruntime-node not installed (npm ci in tools/reference)")
def test_onnx_runtime_agrees_over_a_sequence_and_frame_by_frame(exported):
    model, graphs = exported
    names = archive._io_names(model.config)
    frames = 40
    inputs = archive.example_inputs(model.config, frames=frames, seed=11)
    for key, (in_names, outputs) in CONTRACT.items():
        with torch.no_grad():
            ref = getattr(model, key)(*inputs[key])
        ref = ref if isinstance(ref, tuple) else (ref,)
        feeds = {n: t.numpy() for n, t in zip(in_names, inputs[key])}
        got = ort.run(graphs[key].SerializeToString(), feeds)
        for name, r in zip(names[key][1], ref):
            np.testing.assert_allclose(got[name], r.numpy(), rtol=1e-4, atol=1e-5)
        # One frame gives the contract's shapes.
        one = {n: (v[:, :1] if v.ndim == 3 else v[:, :, :1]) for n, v in feeds.items()}
        got1 = ort.run(graphs[key].SerializeToString(), one)
        assert {k: list(v.shape) for k, v in got1.items()} == outputs


def test_archive_round_trip(exported, tmp_path):
    model, graphs = exported
    path = str(tmp_path / "Korvalin3_onnx.tar.gz")
    version = archive.version_line("r9", 12, 5400.0) + ", exported 2026-01-01"
    archive.pack(graphs, model.config, version, path)
    with open(path, "rb") as f:
        head = f.read(64)
    assert head[:2] == b"\x1f\x8b" and b"Korvalin3_onnx.tar\x00" in head
    members = archive.read(path)
    assert set(members) == {"enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini", "version.txt"}
    ini = configparser.ConfigParser()
    ini.read_string(members["config.ini"].decode())
    assert ini["train"]["model"] == "korvalin3"
    assert {k: ini["df"][k] for k in ("sr", "hop_size", "fft_size", "nb_erb", "nb_df", "df_order", "min_nb_erb_freqs")} == \
        {"sr": "48000", "hop_size": "480", "fft_size": "960", "nb_erb": "32", "nb_df": "96", "df_order": "5",
         "min_nb_erb_freqs": "2"}
    assert (ini["korvalin"]["conv_lookahead"], ini["korvalin"]["conv_ch"], ini["df"]["norm_tau"]) == ("2", "64", "1")
    loaded, read_version = archive.load_model(path)
    # Training resumed from an archive carries on its run, step and hours.
    assert read_version == version and archive.training_progress(read_version) == ("r9", 12, 5400.0)
    assert archive.training_progress("korvalin3 untrained seed 0, exported 2026-01-01") is None
    for (name, a), b in zip(model.state_dict().items(), loaded.state_dict().values()):
        assert torch.equal(a, b), name
    assert gzip.decompress(open(path, "rb").read())[:512].count(b"export/") >= 1

    # An archive of an older export loads too: a node added to a graph shifts
    # the numbers ONNX gives the unnamed weights (a GRU's, a MatMul's).
    older = {}
    for key, graph in graphs.items():
        g = onnx.ModelProto()
        g.CopyFrom(graph)
        renamed = {i.name: re.sub(r"_(\d+)$", lambda m: f"_{int(m.group(1)) - 11}", i.name)
                   for i in g.graph.initializer if i.name.startswith("onnx::")}
        for i in g.graph.initializer:
            i.name = renamed.get(i.name, i.name)
        for node in g.graph.node:
            node.input[:] = [renamed.get(n, n) for n in node.input]
        older[key] = g
    assert any(i.name.startswith("onnx::") for i in older["enc"].graph.initializer)
    archive.pack(older, model.config, version, path)
    loaded, _ = archive.load_model(path)
    for (name, a), b in zip(model.state_dict().items(), loaded.state_dict().values()):
        assert torch.equal(a, b), name


def test_shipped_matrices_sit_on_the_engines_8_bit_grid(exported):
    """Every matrix the engine rounds to 8 bits when it loads (constant
    right-hand side of a MatMul with at least 8 columns, a GRU's W and R),
    found in the graphs the way the engine finds it, is already on its grid
    in an export of on_grid's copy; the original model is left as it was."""
    model, _ = exported
    before = {k: v.clone() for k, v in model.state_dict().items()}
    graphs = archive.export_graphs(weight_grid.on_grid(model))
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())
    checked = 0
    for g in graphs.values():
        inits = {i.name: onnx.numpy_helper.to_array(i) for i in g.graph.initializer}
        for node in g.graph.node:
            if node.op_type == "MatMul" and node.input[1] in inits and inits[node.input[1]].ndim == 2:
                matrices = [inits[node.input[1]].T]                  # [k, n]: a column per output unit
                if matrices[0].shape[0] < weight_grid.NARROW:
                    continue
            elif node.op_type == "GRU":
                matrices = [inits[node.input[1]][0], inits[node.input[2]][0]]  # [3H, in], [3H, H]
            else:
                continue
            for units in matrices:
                steps = units / (np.abs(units).max(axis=1, keepdims=True) / weight_grid.STEPS)
                assert np.abs(steps - np.round(steps)).max() < 1e-3, node.name
            checked += 1
    # encoder: df_fc, pow_fc, GRU, emb_out; each decoder: GRU, fc; the band expansion; the bin filter's state
    assert checked == 9 + bool(model.config["df_bins"])
