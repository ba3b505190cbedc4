"""ONNX Runtime (npm onnxruntime-node) as an independent check of exported graphs."""
import json
import os
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "ort_run.cjs")
ORT_PACKAGE = os.path.join(HERE, "..", "..", "tools", "reference", "node_modules", "onnxruntime-node")


def available():
    return os.path.isdir(ORT_PACKAGE)


def run(model_bytes, inputs):
    """inputs: {name: float32 array}; returns {output name: array}."""
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "model.onnx")
        with open(model_path, "wb") as f:
            f.write(model_bytes)
        req = {"model": model_path, "outdir": tmp, "inputs": {}}
        for name, arr in inputs.items():
            file = os.path.join(tmp, f"in_{name}.f32")
            np.ascontiguousarray(arr, dtype=np.float32).tofile(file)
            req["inputs"][name] = {"shape": list(arr.shape), "file": file}
        req_path = os.path.join(tmp, "request.json")
        with open(req_path, "w") as f:
            json.dump(req, f)
        subprocess.run(["node", RUNNER, req_path], check=True, capture_output=True, text=True)
        with open(os.path.join(tmp, "outputs.json")) as f:
            outs = json.load(f)
        return {k: np.fromfile(v["file"], np.float32).reshape(v["shape"]) for k, v in outs.items()}
