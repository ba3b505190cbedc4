"""Train the networks on on-the-fly mixtures; resumable, checkpoints often."""
import argparse
import copy
import dataclasses
import ctypes
import datetime
import math
import os
import signal
import sys
import tempfile
import time

import numpy as np
import torch
import torch.distributed as dist

from . import archive, checkpoint, enhance, losses, mixing, recipe
from . import torch_features as tf
from .model import Korvalin, with_df_bins

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILTIN = archive.BUILTIN
# Rows per forward/backward pass. A whole batch's spectra and feature maps
# overflow the cache, and the step then runs slower than in slices whose
# gradients are summed (16 rows at once: 1.4 times; 8 rows about as fast as 4).
SLICE_ROWS = 4
# The multi-resolution STFT loss cost more than the networks themselves
# (forward and backward: over half of a step). Taken on a random second of
# each slice its expectation is unchanged and a step runs 1.6 times faster.
MRSTFT_SECONDS = 1.0


def blas_in_use():
    """Path of the BLAS library mapped into this process."""
    with open("/proc/self/maps") as f:
        libs = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
    return sorted(libs)


def features(noisy_spec, rng_warm):
    """Encoder inputs; some rows start from warm norm states, as after a while of audio."""
    b = noisy_spec.shape[0]
    erb_init = tf.erb_norm_init().expand(b, -1).clone()
    spec_init = tf.spec_norm_init().expand(b, -1).clone()
    warm = torch.from_numpy(rng_warm.random(b) < 0.7)
    erb_warm, spec_warm = tf.warm_states(noisy_spec)
    erb_init[warm] = erb_warm[warm]
    spec_init[warm] = spec_warm[warm].clamp_min(1e-6)
    return tf.network_inputs(tf.feat_erb(noisy_spec, init=erb_init), tf.feat_spec(noisy_spec, init=spec_init))


def step_losses(model, noisy, clean, rng, settings, mrstft_seconds=MRSTFT_SECONDS):
    """All losses of one batch of waveforms [B, N] under a recipe's
    `settings`; `mrstft_seconds` None takes the multi-resolution loss over
    the whole rows."""
    over, power = settings.loss.over_suppression, settings.loss.mask_power
    x = tf.analysis(noisy)
    s = tf.analysis(clean)
    fe, fs = features(x, rng)
    m, coefs, lsnr, df_gains = model(fe, fs, with_df_gains=True)
    t = x.shape[1]
    keep = t - enhance.LOOKAHEAD
    nb_df = coefs.shape[2]
    df_bands = int(tf.BAND_INDEX[nb_df - 1]) + 1
    full = enhance.apply(x, m, coefs)
    erb_only_gains = m[:, 0, enhance.LOOKAHEAD:, :][..., tf.BAND_INDEX]
    erb_only = x[:, :keep] * erb_only_gains
    chosen = enhance.apply(x, m, coefs, lsnr=lsnr)
    ref = losses.compressed(s[:, :keep])
    est_wave, ref_wave = tf.synthesis(chosen)[:, : keep * tf.HOP], tf.synthesis(s)[:, : keep * tf.HOP]
    span = int(mrstft_seconds * tf.SR) if mrstft_seconds else est_wave.shape[-1]
    if span < est_wave.shape[-1]:
        at = int(rng.integers(0, est_wave.shape[-1] - span + 1))
        est_wave, ref_wave = est_wave[:, at:at + span], ref_wave[:, at:at + span]
    out = {
        "spec": losses.spectral(full[:, :keep], None, over, ref_parts=ref),
        "spec_erb": losses.spectral(erb_only, None, over, ref_parts=ref),
        "mask": losses.mask(m[:, 0, enhance.LOOKAHEAD:, :], s[:, :keep], x[:, :keep], power, over),
        # Only the bands that reach the deep-filtered bins count.
        "df_mask": losses.mask(df_gains[:, 0, enhance.LOOKAHEAD:, :df_bands], s[:, :keep], x[:, :keep], power, over),
        "mrstft": losses.mr_stft(est_wave, ref_wave, over),
        "lsnr": losses.lsnr_loss(lsnr, losses.lsnr_target(s, x - s)),
        # The deep-filtered bins on their own: in `spec` they are a fifth of
        # the bins, and the filter's phase and the detail between harmonics
        # are what band gains cannot give.
        "df_low": losses.spectral(full[:, :keep, :nb_df], None, over,
                                  ref_parts=(ref[0][..., :nb_df], ref[1][..., :nb_df, :])),
    }
    weights = dataclasses.asdict(settings.weights)
    out["total"] = sum(weights[k] * v for k, v in out.items())
    return out


def learning_rate(base, step, remaining_minutes, anneal_minutes):
    """Warm-up over the first 100 steps of a run; with `anneal_minutes`, a
    cosine fall to a tenth over the last minutes of this session, so the
    weights it ends with have settled."""
    lr = base * min(1.0, (step + 1) / 100)
    if anneal_minutes and remaining_minutes < anneal_minutes:
        left = max(0.0, remaining_minutes) / anneal_minutes
        lr *= 0.1 + 0.9 * 0.5 * (1 - math.cos(math.pi * left))
    return lr


def accumulate_step(model, noisy, clean, rng, rows, settings, mrstft_seconds=MRSTFT_SECONDS):
    """Gradients of the batch mean of all losses, summed over row slices; returns the losses."""
    b = noisy.shape[0]
    totals = {}
    for i in range(0, b, rows):
        out = step_losses(model, noisy[i:i + rows], clean[i:i + rows], rng, settings, mrstft_seconds)
        share = min(rows, b - i) / b
        (out["total"] * share).backward()
        for k, v in out.items():
            totals[k] = totals.get(k, 0.0) + float(v) * share
    return totals


def share_step(model, lr, stop, workers):
    """Average the gradients over the workers; the first worker's clock sets
    the learning rate and the end, so every worker takes the same step."""
    grads = [p.grad for p in model.parameters() if p.grad is not None]
    first = dist.get_rank() == 0
    flat = torch.cat([g.flatten() for g in grads] + [torch.tensor([float(stop), lr] if first else [0.0, 0.0])])
    dist.all_reduce(flat)
    at = 0
    for g in grads:
        g.copy_(flat[at:at + g.numel()].view_as(g) / workers)
        at += g.numel()
    return float(flat[-1]), bool(flat[-2])


def _die_with(parent):
    """Ends this worker when the trainer that started it ends, however it
    ends: an orphaned pair of workers trains on, its first rank writing the
    run's checkpoints over those of any later run."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:  # gone before the request took hold
        os._exit(1)


def _worker(rank, argv, workers, rendezvous, parent):
    _die_with(parent)
    dist.init_process_group("gloo", init_method=f"file://{rendezvous}", rank=rank, world_size=workers)
    try:
        main(argv, rank=rank)
    finally:
        dist.destroy_process_group()


def si_sdr(est, ref):
    ref = ref - ref.mean(-1, keepdim=True)
    est = est - est.mean(-1, keepdim=True)
    a = (est * ref).sum(-1, keepdim=True) / (ref.pow(2).sum(-1, keepdim=True) + 1e-12)
    target = a * ref
    return 10 * torch.log10(target.pow(2).sum(-1) / ((est - target).pow(2).sum(-1) + 1e-12) + 1e-12)


def update_average(averaged, model, decay):
    with torch.no_grad():
        for a, p in zip(averaged.parameters(), model.parameters()):
            a.mul_(decay).add_(p, alpha=1 - decay)


def validate(model, batches, settings):
    was_training = model.training
    model.eval()
    total, gain = 0.0, 0.0
    with torch.no_grad():
        for noisy, clean in batches:
            out = step_losses(model, noisy, clean, np.random.default_rng(0), settings, mrstft_seconds=None)
            total += float(out["total"])
            x = tf.analysis(noisy)
            fe, fs = tf.network_inputs(tf.feat_erb(x), tf.feat_spec(x))
            m, coefs, lsnr = model(fe, fs)
            enh = tf.synthesis(enhance.apply(x, m, coefs, lsnr=lsnr))
            # The batch form puts frame s back at frame s: the output is one hop late (synthesis).
            d = tf.HOP
            # Median: a clip the model silences outright would swamp a mean.
            gain += float((si_sdr(enh[:, d:], clean[:, :-d]) - si_sdr(noisy[:, :-d], clean[:, :-d])).median())
    model.train(was_training)
    return total / len(batches), gain / len(batches)


def main(argv=None, rank=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--minutes", type=float, required=True, help="wall-clock budget of this run")
    p.add_argument("--run", help="run name (default: continue the newest run, or start one)")
    p.add_argument("--new", action="store_true", help="start a new run even if one exists")
    p.add_argument("--from-archive", nargs="?", const=BUILTIN,
                   help="start a new run from the weights inside a model archive (default: the built-in one)")
    p.add_argument("--data", default=os.path.join(checkpoint.CACHE, "data"))
    p.add_argument("--set", action="append", default=[], metavar="SECTION.KEY=VALUE",
                   help="change a setting of the run for good (it is saved with the run); a new run starts "
                        "from train/recipe.ini, a resumed one from its own settings")
    p.add_argument("--anneal-minutes", type=float, default=0,
                   help="lower the learning rate over the last minutes of this session (not kept with the run)")
    p.add_argument("--threads", type=int, default=2, help="threads of all workers together")
    p.add_argument("--workers", type=int, default=1,
                   help="processes sharing each step's rows; the small matrices of the recurrent layers keep "
                        "two threads of one process busy only part of the time, so two single-thread "
                        "workers train faster")
    p.add_argument("--slice-rows", type=int, default=SLICE_ROWS, help="rows per forward/backward pass")
    p.add_argument("--checkpoint-minutes", type=float, default=8)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--df-bins", type=int,
                   help="add to a run without it a deep filter that works bin by bin from this many features of each bin")
    p.add_argument("--train-only", help="comma-separated networks to train (enc, erb_dec, df_dec); the rest stay fixed")
    args = p.parse_args(argv)
    try:
        asked = recipe.load().changed(args.set)
    except ValueError as e:
        p.error(str(e))

    def check_split(batch):
        if batch % args.workers:
            p.error(f"the batch ({batch} rows) must be a multiple of --workers")

    # Checked here as well as once the run's own batch is known: a worker's
    # error would reach the caller only as a failed process.
    if any(item.strip().startswith("run.batch") for item in args.set):
        check_split(asked.run.batch)
    threads = max(1, args.threads // args.workers)
    if args.workers > 1 and rank is None:
        # Workers start as fresh interpreters: their OpenMP pools take this size.
        os.environ["OMP_NUM_THREADS"] = str(threads)
        with tempfile.TemporaryDirectory() as tmp:
            torch.multiprocessing.spawn(_worker, args=(argv if argv is not None else sys.argv[1:], args.workers,
                                                       os.path.join(tmp, "rendezvous"), os.getpid()),
                                        nprocs=args.workers)
        return
    first = not rank
    if not first:
        sys.stdout = open(os.devnull, "w")
    torch.set_num_threads(threads)
    print(f"BLAS: {', '.join(blas_in_use()) or 'none found'}", flush=True)
    ckpt_path = None
    if not args.new and not args.from_archive:
        if args.run:
            cand = os.path.join(checkpoint.RUN_DIR, args.run, "last.pt")
            ckpt_path = cand if os.path.exists(cand) else None
        else:
            ckpt_path = checkpoint.latest()
    if ckpt_path:
        model, data = checkpoint.load(ckpt_path, averaged=False)
        # The folder names the run: a checkpoint copied into a new one starts
        # a branch there and leaves the original as it was.
        run = os.path.basename(os.path.dirname(ckpt_path))
        state = {k: data[k] for k in ("step", "audio_seconds", "best", "history", "settings") if k in data}
        state["run"] = run
        print(f"resuming {ckpt_path} at step {state['step']}", flush=True)
    else:
        run = args.run or datetime.datetime.utcnow().strftime("%Y%m%d-%H%M%S")
        step, audio_seconds = 0, 0.0
        if args.from_archive:
            model, version = archive.load_model(args.from_archive)
            print(f"starting from archive {args.from_archive}: {version}", flush=True)
            # The archive's training goes on: its counts carry over, so the
            # next export names the whole training behind its weights.
            progress = archive.training_progress(version)
            if progress:
                run, step, audio_seconds = args.run or progress[0], progress[1], progress[2]
        else:
            torch.manual_seed(0)
            model = Korvalin()
        state = {"step": step, "audio_seconds": audio_seconds, "run": run, "best": math.inf, "history": []}
        data = None
    # A resumed run keeps its own settings; --set changes them for good.
    settings = recipe.of_run(state.get("settings")).changed(args.set)
    state["settings"] = settings.as_dict()
    args.batch, args.seconds, args.lr = settings.run.batch, settings.run.seconds, settings.run.lr
    check_split(args.batch)
    print(f"settings: {state['settings']}", flush=True)
    grow = bool(args.df_bins) and model.config["df_bins"] != args.df_bins
    if grow:
        if model.config["df_bins"]:
            p.error(f"this run's deep filter already has {model.config['df_bins']} bin features")
        model = with_df_bins(model, args.df_bins)
        print(f"deep filter: a bin-wise filter of {args.df_bins} features added", flush=True)
    averaged = copy.deepcopy(model)
    if data and data.get("averaged") is not None:
        # Grown: the average starts the new layers where the model does.
        averaged.load_state_dict(data["averaged"], strict=not grow)
    averaged.eval()
    model.train()
    if args.train_only:
        chosen = set(args.train_only.split(","))
        nets = dict(model.named_children())
        if not chosen <= set(nets):
            p.error(f"--train-only takes networks among {', '.join(nets)}")
        for name, net in nets.items():
            net.requires_grad_(name in chosen)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    # A fresh optimiser warms up again, whatever step the weights are at.
    warm_from = state["step"]
    if data and data.get("optimizer") and not grow:
        opt.load_state_dict(data["optimizer"])
        for g in opt.param_groups:
            g["lr"] = args.lr
        warm_from = 0
    run_dir = os.path.join(checkpoint.RUN_DIR, run)
    train_set = mixing.Corpus(args.data, "train")
    n = int(args.seconds * tf.SR) // tf.HOP * tf.HOP
    if first:  # only the first worker validates, on sources it never trains on
        valid_set = mixing.Corpus(args.data, "unseen")
        vrng = np.random.default_rng(777)
        valid_batches = [tuple(torch.from_numpy(a) for a in mixing.batch(valid_set, 8, 3 * tf.SR, vrng, plain=True))
                         for _ in range(4)]
    seed = args.seed if args.seed is not None else state["step"] + 1
    rng = np.random.default_rng(seed if args.workers == 1 else [seed, rank])
    rows = args.batch // args.workers
    voices = settings.voices

    start = time.time()
    last_ckpt = start
    window_audio, window_t = 0.0, time.time()
    deadline = start + args.minutes * 60
    stop = False
    while not stop:
        noisy, clean = (torch.from_numpy(a) for a in mixing.batch(train_set, rows, n, rng, voices=voices))
        lr = learning_rate(args.lr, state["step"] - warm_from, (deadline - time.time()) / 60, args.anneal_minutes)
        opt.zero_grad()
        out = accumulate_step(model, noisy, clean, rng, args.slice_rows, settings)
        stop = time.time() >= deadline
        if args.workers > 1:
            lr, stop = share_step(model, lr, stop, args.workers)
        for g in opt.param_groups:
            g["lr"] = lr
        gnorm = float(torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0))
        if math.isfinite(gnorm):
            opt.step()
            update_average(averaged, model, settings.run.ema)
        state["step"] += 1
        state["audio_seconds"] += args.batch * n / tf.SR
        window_audio += args.batch * n / tf.SR
        now = time.time()
        if state["step"] % 20 == 0 or now - window_t > 120:
            speed = window_audio / (now - window_t)
            window_audio, window_t = 0.0, now
            parts = " ".join(f"{k} {float(v):.4f}" for k, v in out.items())
            print(f"step {state['step']} audio {state['audio_seconds'] / 3600:.2f} h "
                  f"speed {speed:.1f} audio-s/s lr {lr:.2e} gnorm {gnorm:.2f} {parts}", flush=True)
        if first and (time.time() - last_ckpt > args.checkpoint_minutes * 60 or stop):
            vloss, vgain = validate(averaged, valid_batches, settings)
            state["history"].append({"step": state["step"], "valid_loss": vloss, "si_sdr_gain": vgain})
            print(f"validation step {state['step']}: loss {vloss:.4f} median SI-SDR gain {vgain:.2f} dB", flush=True)
            if vloss < state["best"]:
                state["best"] = vloss
                checkpoint.save(os.path.join(run_dir, "best.pt"), model, opt, state, averaged)
            checkpoint.save(os.path.join(run_dir, "last.pt"), model, opt, state, averaged)
            last_ckpt = time.time()
    print(f"done: step {state['step']}, {state['audio_seconds'] / 3600:.2f} h of audio seen", flush=True)


if __name__ == "__main__":
    main()
