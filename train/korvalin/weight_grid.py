"""The 8-bit grid the engine runs the linear and recurrent layers on.

When it loads a network, the engine rounds every matrix of a linear or
recurrent layer with at least `NARROW` output units to 8 bits, one scale per
output unit (its largest magnitude maps to 127). Shipping those weights
already rounded the same way makes the archive's float32 graphs the very model
the engine runs: ONNX Runtime, the engine's float32 path and its 8-bit path
then differ only by the rounding of activations, and a trained network's
sensitivity to weight rounding (its recurrences compound it) is measured by
the evaluation, which scores the engine's own output, instead of tripping the
engine's conformance bound.
"""
import copy

import torch
from torch import nn

NARROW = 8  # fewer output units stay float32 in the engine
STEPS = 127


def rounded(weight):
    """Each row (output unit) on its 8-bit grid, in the engine's arithmetic:
    float32 scale and quotient, halves rounded away from zero."""
    w = weight.detach().float()
    scale = w.abs().amax(dim=1, keepdim=True) / STEPS
    safe = torch.where(scale > 0, scale, torch.ones_like(scale))
    x = (w / safe).clamp(-STEPS, STEPS).double()
    q = (torch.sign(x) * torch.floor(x.abs() + 0.5)).float()
    return torch.where(scale > 0, q * scale, torch.zeros_like(w)).to(weight.dtype)


def grid_parameters(model):
    """(module, parameter name) of every matrix the engine rounds."""
    for module in model.modules():
        if isinstance(module, nn.Linear) and module.out_features >= NARROW:
            yield module, "weight"
        elif isinstance(module, nn.GRU):
            for name, _ in module.named_parameters():
                if name.startswith(("weight_ih", "weight_hh")):
                    yield module, name


def on_grid(model):
    """A copy of `model` with those matrices rounded."""
    model = copy.deepcopy(model)
    with torch.no_grad():
        for module, name in grid_parameters(model):
            p = getattr(module, name)
            p.copy_(rounded(p))
    return model
