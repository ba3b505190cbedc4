"""Training checkpoints: written under a temporary name, then renamed."""
import glob
import os

import torch

from .model import Korvalin

CACHE = os.environ.get("KORVALIN_CACHE", "/var/cache/calvane-train")
RUN_DIR = os.path.join(CACHE, "runs")


def save(path, model, optimizer, state, averaged=None):
    """`averaged`: the running average of the weights, the model that ships."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    torch.save({"config": model.config, "model": model.state_dict(),
                "averaged": averaged.state_dict() if averaged is not None else None,
                "optimizer": optimizer.state_dict() if optimizer else None, **state}, tmp)
    os.replace(tmp, path)


def load(path, averaged=True):
    """The model of a checkpoint: its averaged weights where it has them (what
    export and evaluation use), or the raw training weights."""
    data = torch.load(path, map_location="cpu")
    model = Korvalin(**data["config"])
    weights = data.get("averaged") if averaged else None
    model.load_state_dict(weights if weights is not None else data["model"])
    return model, data


def latest(run_dir=RUN_DIR):
    """Newest checkpoint of any run, or None."""
    found = glob.glob(os.path.join(run_dir, "*", "last.pt"))
    return max(found, key=os.path.getmtime) if found else None
