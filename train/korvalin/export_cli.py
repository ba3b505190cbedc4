"""Export a checkpoint (or an untrained model) as the model archive."""
import argparse
import datetime
import os
import sys

import numpy as np
import torch

from . import archive, checkpoint, ort, weight_grid
from .model import Korvalin

DEFAULT_OUT = archive.BUILTIN


def check_with_ort(model, graphs, frames=200, seed=1):
    """Whole-sequence outputs of ONNX Runtime against PyTorch; returns the worst error."""
    names = archive._io_names(model.config)
    inputs = archive.example_inputs(model.config, frames=frames, seed=seed)
    worst = 0.0
    for key in ("enc", "erb_dec", "df_dec"):
        with torch.no_grad():
            ref = getattr(model, key)(*inputs[key])
        ref = ref if isinstance(ref, tuple) else (ref,)
        got = ort.run(graphs[key].SerializeToString(),
                      {n: t.numpy() for n, t in zip(names[key][0], inputs[key])})
        for name, r in zip(names[key][1], ref):
            r = r.numpy()
            if got[name].shape != r.shape:
                raise AssertionError(f"{key}.{name}: shape {got[name].shape} != {r.shape}")
            err = float(np.abs(got[name] - r).max() / (np.abs(r).max() + 1e-6))
            worst = max(worst, err)
    return worst


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    src = p.add_mutually_exclusive_group()
    src.add_argument("--checkpoint", help="checkpoint file (default: newest run's last.pt)")
    src.add_argument("--untrained", action="store_true", help="export freshly initialised weights")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--out", default=DEFAULT_OUT)
    p.add_argument("--no-check", action="store_true", help="skip the ONNX Runtime comparison")
    args = p.parse_args(argv)

    if args.untrained:
        torch.manual_seed(args.seed)
        model = Korvalin()
        version = f"korvalin3 untrained seed {args.seed}"
    else:
        path = args.checkpoint or checkpoint.latest()
        if not path:
            sys.exit("no checkpoint found; train first or pass --untrained")
        model, data = checkpoint.load(path)
        version = archive.version_line(data.get("run", "?"), data.get("step", 0), data.get("audio_seconds", 0))
    model = weight_grid.on_grid(model.eval())
    version += f", exported {datetime.date.today().isoformat()}"
    graphs = archive.export_graphs(model)
    if not args.no_check:
        if not ort.available():
            sys.exit("onnxruntime-node missing: run npm ci in tools/reference or pass --no-check")
        err = check_with_ort(model, graphs)
        print(f"ONNX Runtime vs PyTorch over 200 frames: worst relative error {err:.2e}")
        if err > 1e-4:
            sys.exit("exported graphs disagree with PyTorch")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    archive.pack(graphs, model.config, version, args.out)
    print(f"wrote {args.out} ({os.path.getsize(args.out)} bytes): {version}")


if __name__ == "__main__":
    main()
