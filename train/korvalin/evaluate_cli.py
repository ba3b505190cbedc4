"""Evaluate the model against RNNoise and the noisy input on a held-out split.

By default the split of whole packages kept out of training ("unseen"): its
speech and noise were recorded elsewhere than anything the model learnt from.
Mixtures are plain (one recorded noise, no room or filter), as an evaluation
set of other sources would be.

The model runs through the application's own denoiser (`calvane-cli denoise`,
delay compensated), so the figures are what users hear; a checkpoint is first
packed into a temporary archive.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
import torch
from scipy.signal import resample_poly

from . import archive, checkpoint, mixing
from . import torch_features as tf
from .train_cli import BUILTIN, REPO

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "eval_run.mjs")
DNSMOS = "/work/shared/eval/dnsmos/sig_bak_ovr.onnx"
BUCKETS = (-5, 0, 5, 10, 15, 20)
DNSMOS_KEYS = ("sig", "bak", "ovrl")
CLI = os.path.join(REPO, "build", "calvane-cli")


def si_sdr(est, ref):
    est, ref = est - est.mean(), ref - ref.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10(np.dot(t, t) / (np.dot(est - t, est - t) + 1e-12) + 1e-12)


def run_denoiser(archive_path, clips, tmp):
    """All clips through the C++ denoiser at once, one channel (and model state) each."""
    src, dst = os.path.join(tmp, "kv_in.wav"), os.path.join(tmp, "kv_out.wav")
    sf.write(src, np.stack(clips, axis=1), tf.SR, subtype="FLOAT")
    subprocess.run([CLI, "denoise", src, dst, "--model", archive_path], check=True, stdout=subprocess.DEVNULL)
    out, _ = sf.read(dst, dtype="float32", always_2d=True)
    return list(out.T)


def run_rnnoise(noisy, tmp):
    src, dst = os.path.join(tmp, "rn_in.f32"), os.path.join(tmp, "rn_out.f32")
    noisy.astype(np.float32).tofile(src)
    subprocess.run(["node", RUNNER, "rnnoise", src, dst], check=True)
    return np.fromfile(dst, np.float32)


def ideal_mask(noisy, clean):
    """What a mask that knew the noise would give: each bin scaled by the
    share of its power that is speech (the ideal ratio mask), same STFT as
    the model's, aligned with the input."""
    x, c = (torch.from_numpy(np.ascontiguousarray(a))[None] for a in (noisy, clean))
    spec_x, spec_c = tf.analysis(x), tf.analysis(c)
    speech, noise = spec_c.abs() ** 2, (spec_x - spec_c).abs() ** 2
    out = tf.synthesis(spec_x * torch.sqrt(speech / (speech + noise + 1e-12)))[0].numpy()
    return shift(out.astype(np.float32), tf.HOP)


def best_lag(out, ref, max_lag=2400):
    scores = [np.dot(ref[: len(ref) - max_lag], out[l: l + len(ref) - max_lag]) for l in range(max_lag)]
    return int(np.argmax(scores))


def shift(y, lag):
    return np.concatenate([y[lag:], np.zeros(lag, np.float32)])


def dnsmos(signals, tmp):
    files = []
    for i, s in enumerate(signals):
        f = os.path.join(tmp, f"d{i}.f32")
        resample_poly(s.astype(np.float64), 1, 3).astype(np.float32).tofile(f)
        files.append(f)
    lst, out = os.path.join(tmp, "list.json"), os.path.join(tmp, "scores.json")
    with open(lst, "w") as f:
        json.dump(files, f)
    subprocess.run(["node", RUNNER, "dnsmos", DNSMOS, lst, out], check=True)
    with open(out) as f:
        scores = json.load(f)
    return [scores[f] for f in files]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    src = p.add_mutually_exclusive_group()
    src.add_argument("--archive", default=None, help=f"model archive (default {BUILTIN})")
    src.add_argument("--checkpoint", help="training checkpoint instead of an archive")
    p.add_argument("--data", default=os.path.join(checkpoint.CACHE, "data"))
    p.add_argument("--split", default="unseen", choices=("unseen", "valid"),
                   help="unseen: whole packages never trained on; valid: held-out speakers and files of the training packages")
    p.add_argument("--clips", type=int, default=24, help="clips per SNR bucket (at 8, the DNSMOS means have a standard error near 0.05)")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--no-dnsmos", action="store_true")
    p.add_argument("--ceilings", action="store_true",
                   help="also score the clean references and the ideal ratio mask: how far above RNNoise DNSMOS can go on these clips")
    p.add_argument("--out", help="write the table as Markdown here")
    args = p.parse_args(argv)
    if not os.access(CLI, os.X_OK):
        sys.exit(f"{CLI} is missing: run scripts/build first")
    torch.set_num_threads(2)
    corpus = mixing.Corpus(args.data, args.split)
    rng = np.random.default_rng(2024)
    n = int(args.seconds * tf.SR) // tf.HOP * tf.HOP

    # Clip i of a set takes its noise and its speech from sources in turn:
    # every source is heard equally often whatever its minutes, each noise
    # with several voices, and the figures can be split by source.
    sources = corpus.noise_source_names
    voices = corpus.speech_source_names

    def noise_of(i):
        return i % len(sources)

    def voice_of(i):
        return (i + i // len(sources)) % len(voices)

    def clips(**kw):
        return [mixing.mix_one(corpus, n, rng, plain=True, noise_source=noise_of(i), speech_source=voice_of(i), **kw)[:2]
                for i in range(args.clips)]
    sets = [(b, clips(snr_db=b, kind="mix")) for b in BUCKETS]
    # Damage is measured on dry speech (plain mixes have no room).
    sets.append(("clean", clips(kind="clean-only")))
    noise_only = [x for x, _ in clips(kind="noise-only")]
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        if args.checkpoint:
            model, data = checkpoint.load(args.checkpoint)
            model.eval()
            name = f"checkpoint {args.checkpoint} (step {data.get('step')})"
            model_path = os.path.join(tmp, "model.tar.gz")
            archive.pack(archive.export_graphs(model), model.config, name, model_path)
        else:
            model_path = args.archive or BUILTIN
            name = archive.read(model_path)["version.txt"].decode().strip()
        refs = [(bucket, clean) for bucket, clips in sets for _, clean in clips]
        noisy = [x for _, clips in sets for x, _ in clips]
        # Delays, measured on clean speech where the match is unambiguous: the
        # denoiser's should be 0 (it compensates its own), RNNoise's is removed.
        probe = sets[-1][1][0][1]
        rn_lag = best_lag(run_rnnoise(probe, tmp), probe)
        enhanced = run_denoiser(model_path, noisy + noise_only, tmp)
        kv_lag = best_lag(enhanced[len(noisy) - args.clips], probe)
        outputs = {"noisy": (noisy, noise_only), "korvalin": (enhanced[:len(noisy)], enhanced[len(noisy):]),
                   "rnnoise": ([shift(run_rnnoise(x, tmp), rn_lag) for x in noisy],
                               [run_rnnoise(x, tmp) for x in noise_only])}
        cut = slice(0, n - 3 * tf.HOP)
        mixed = [b for b, _ in refs if b != "clean"]
        for system, (sigs, quiet) in outputs.items():
            per = {}
            for (bucket, clean), s in zip(refs, sigs):
                per.setdefault(bucket, []).append(si_sdr(s[cut], clean[cut]))
            rows[system] = {"si_sdr": {b: float(np.mean(v)) for b, v in per.items()},
                            "attenuation": float(np.mean([10 * np.log10(np.mean(x[cut] ** 2) / (np.mean(y[cut] ** 2) + 1e-20))
                                                          for x, y in zip(noise_only, quiet)]))}
            if not args.no_dnsmos:
                scores = dnsmos([s for (b, _), s in zip(refs, sigs) if b != "clean"], tmp)
                for key in DNSMOS_KEYS:
                    rows[system][key] = np.array([s[key] for s in scores])
    described = {"unseen": "whole packages never trained on (their speech and noise)",
                 "valid": "held-out speakers/languages and noise files of the training packages"}[args.split]
    lines = [f"Model: {name}", "",
             f"Split `{args.split}`: {described}; plain mixes, {args.clips} clips of "
             f"{args.seconds:g} s per SNR bucket; model through `calvane-cli denoise`, its remaining lag "
             f"{kv_lag} samples; RNNoise lag {rn_lag} samples (removed). Noise-only clips give the attenuation.", "",
             "| System | " + " | ".join(f"SI-SDRi {b} dB" for b in BUCKETS)
             + " | SI-SDR | clean-in SI-SDR | noise attenuation dB | DNSMOS SIG | BAK | OVRL |",
             "|---" * (len(BUCKETS) + 7) + "|"]
    for system, r in rows.items():
        base = rows["noisy"]["si_sdr"]
        cells = [f"{r['si_sdr'][b] - base[b]:+.2f}" for b in BUCKETS]
        cells.append(f"{np.mean([r['si_sdr'][b] for b in BUCKETS]):.2f}")
        cells.append(f"{r['si_sdr']['clean']:.1f}")
        cells.append(f"{r['attenuation']:.1f}")
        cells += [f"{np.mean(r[k]):.2f}" if k in r else "nan" for k in DNSMOS_KEYS]
        lines.append(f"| {system} | " + " | ".join(cells) + " |")
    if not args.no_dnsmos:
        def paired(d):
            return f"{d.mean():+.3f} ± {d.std(ddof=1) / np.sqrt(len(d)):.3f}"
        diff = {k: rows["korvalin"][k] - rows["rnnoise"][k] for k in DNSMOS_KEYS}
        lines += ["", "DNSMOS of korvalin minus RNNoise on the same clips, mean and standard error: "
                  + ", ".join(f"{k.upper()} {paired(d)}" for k, d in diff.items()) + ".", "",
                  "| SNR dB | korvalin OVRL | RNNoise OVRL | OVRL difference | SIG difference | BAK difference |",
                  "|---|---|---|---|---|---|"]
        for b in BUCKETS:
            at = np.array([m == b for m in mixed])
            lines.append(f"| {b} | {rows['korvalin']['ovrl'][at].mean():.2f} | {rows['rnnoise']['ovrl'][at].mean():.2f} | "
                         + " | ".join(paired(diff[k][at]) for k in ("ovrl", "sig", "bak")) + " |")
        for title, names, of in (("Noise source", sources, noise_of), ("Speech source", voices, voice_of)):
            lines += ["", f"| {title} | korvalin OVRL | RNNoise OVRL | OVRL difference | SIG difference | BAK difference |",
                      "|---|---|---|---|---|---|"]
            source_of = np.array([of(i) for b in BUCKETS for i in range(args.clips)])
            for k, src in enumerate(names):
                at = source_of == k
                lines.append(f"| {src} | {rows['korvalin']['ovrl'][at].mean():.2f} | {rows['rnnoise']['ovrl'][at].mean():.2f} | "
                             + " | ".join(paired(diff[key][at]) for key in ("ovrl", "sig", "bak")) + " |")
    if args.ceilings and not args.no_dnsmos:
        with tempfile.TemporaryDirectory() as tmp:
            mixes = [(x, c) for b, clips in sets if b != "clean" for x, c in clips]
            ceiling = {"clean reference": dnsmos([c for _, c in mixes], tmp),
                       "ideal ratio mask": dnsmos([ideal_mask(x, c) for x, c in mixes], tmp)}
        lines += ["", "DNSMOS OVRL minus RNNoise's on the same clips, of the model and of two ceilings: the clean "
                  "references themselves and the ideal ratio mask (each bin scaled by its true speech share).", "",
                  "| SNR dB | korvalin | " + " | ".join(ceiling) + " |", "|---" * (len(ceiling) + 2) + "|"]
        ovrl = [rows["korvalin"]["ovrl"]] + [np.array([s["ovrl"] for s in scores]) for scores in ceiling.values()]
        for b in BUCKETS + ("all",):
            at = np.array([b == "all" or m == b for m in mixed])
            lines.append(f"| {b} | " + " | ".join(paired(v[at] - rows["rnnoise"]["ovrl"][at]) for v in ovrl) + " |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Korvalin 3 evaluation\n\nMade with `train/evaluate " + " ".join(argv or sys.argv[1:]) + "`.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
