"""Time one training step as `train/train` runs it, against the slower ways it
replaced (PyTorch's own GRU in training, the multi-resolution loss over whole
rows). Prints seconds per step, training audio per second and the ratios,
all measured in this one run; the machine's noise cancels out of the ratios
better than out of the absolute figures."""
import argparse
import time

import numpy as np
import torch

from . import checkpoint, mixing, model, recipe, train_cli
from . import torch_features as tf


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--checkpoint", help="weights to time (default: the newest run's, else untrained)")
    p.add_argument("--data", default=checkpoint.CACHE + "/data")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--threads", type=int, default=2)
    args = p.parse_args(argv)
    torch.set_num_threads(args.threads)
    path = args.checkpoint or checkpoint.latest()
    net = checkpoint.load(path, averaged=False)[0] if path else model.Korvalin()
    net.train()
    settings = recipe.load()
    batch, seconds = settings.run.batch, settings.run.seconds
    n = int(seconds * tf.SR) // tf.HOP * tf.HOP
    corpus = mixing.Corpus(args.data, "train")
    voices = settings.voices
    noisy, clean = (torch.from_numpy(a) for a in mixing.batch(corpus, batch, n, np.random.default_rng(0), voices=voices))
    fast_gru, crop = model.gru, train_cli.MRSTFT_SECONDS
    variants = {
        "as trained": (fast_gru, crop),
        "torch GRU": (lambda module, x: module(x)[0], crop),
        "whole-row STFT loss": (fast_gru, None),
    }
    best = {}
    for _ in range(args.repeats):
        for name, (gru, span) in variants.items():
            model.gru = gru
            net.zero_grad()
            start = time.perf_counter()
            train_cli.accumulate_step(net, noisy, clean, np.random.default_rng(1), train_cli.SLICE_ROWS, settings, span)
            best[name] = min(best.get(name, float("inf")), time.perf_counter() - start)
    model.gru = fast_gru
    base = best["as trained"]
    print(f"{batch} rows of {seconds:g} s, {args.threads} threads, best of {args.repeats}")
    for name, t in best.items():
        print(f"{name:22s} {t:6.2f} s/step  {batch * n / tf.SR / t:5.1f} audio-s/s  x{t / base:.2f}")


if __name__ == "__main__":
    main()
