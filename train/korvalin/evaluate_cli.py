"""Evaluate the model against RNNoise and the noisy input on a held-out split.

By default the split of whole packages kept out of training ("unseen"): its
speech and noise were recorded elsewhere than anything the model learnt from.
Mixtures are plain (one recorded noise, no room or filter), as an evaluation
set of other sources would be.

The model runs through the application's own denoiser (`calvane-cli denoise`,
delay compensated), so the figures are what users hear; a checkpoint is first
packed into a temporary archive. Beside DNSMOS: SI-SDR, WB-PESQ, STOI, a
speech recogniser's word error against its own transcript of the clean voice,
the energy that clean voices keep in 4-12 kHz (above what DNSMOS hears), and
the model without its deep-filter stage.
"""
import argparse
import contextlib
import json
import os
import sys
import tempfile
import time

import numpy as np
import torch

from . import archive, checkpoint, mixing, word_error, workers
from . import eval_systems as systems
from . import reference_scores as rs
from . import torch_features as tf
from .train_cli import BUILTIN

BUCKETS = (-5, 0, 5, 10, 15, 20)
DNSMOS_KEYS = ("sig", "bak", "ovrl")
MODEL, RNNOISE, NOISY, NO_DF = "korvalin", "rnnoise", "noisy", "korvalin without deep filter"
# Clean voices whose 4-12 kHz band holds less of their energy than this were
# recorded band-limited (telephone prompts at 8 kHz): nothing there to keep.
BAND_SHARE_DB = -35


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


def _perceptual(pair):
    est, ref = pair
    return rs.wb_pesq(est, ref, 16000), rs.stoi(est, ref, 16000)


def perceptual_scores(pairs, jobs):
    """(WB-PESQ, STOI) of each (output, clean) pair, on `jobs` processes."""
    down = [(rs.to_16k(e, tf.SR), rs.to_16k(r, tf.SR)) for e, r in pairs]
    with workers.pool(jobs) as pool:
        scores = list(pool.map(_perceptual, down, chunksize=8))
    return np.array([s[0] for s in scores]), np.array([s[1] for s in scores])


def split_languages(data, split):
    """The language tags of a split's voices ("asterisk:fr" is French)."""
    with open(os.path.join(data, f"speech_{split}.json")) as f:
        return {u["group"].split(":", 1)[1] for u in json.load(f)["utterances"] if ":" in u["group"]}


def paired(d):
    d = np.asarray(d, float)
    d = d[np.isfinite(d)]
    return f"{d.mean():+.3f} ± {d.std(ddof=1) / np.sqrt(len(d)):.3f}"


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
    p.add_argument("--no-word-error", action="store_true", help="skip the speech recogniser (the slowest part)")
    p.add_argument("--recogniser", default=word_error.MODEL,
                   help="whisper model of the word error, by its model-hub name (multilingual: the voices are)")
    p.add_argument("--no-deep-filter-check", action="store_true",
                   help="skip the model without its deep-filter stage")
    p.add_argument("--ceilings", action="store_true",
                   help="also score the clean references and the ideal ratio mask: how far above RNNoise DNSMOS can go on these clips")
    p.add_argument("--jobs", type=int, default=workers.default_jobs(),
                   help="processes for the recogniser and the perceptual scores")
    p.add_argument("--out", help="write the tables as Markdown here")
    args = p.parse_args(argv)
    if not os.access(systems.CLI, os.X_OK):
        sys.exit(f"{systems.CLI} is missing: run scripts/build first")
    started = time.monotonic()
    timings = {}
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
    clean_set = [c for _, c in clips(kind="clean-only")]
    noise_only = [x for x, _ in clips(kind="noise-only")]
    mixes = [(x, c) for _, clip_set in sets for x, c in clip_set]
    mixed = np.array([b for b, clip_set in sets for _ in clip_set])
    noisy, refs = [x for x, _ in mixes], [c for _, c in mixes]
    m = len(mixes)
    cut = slice(0, n - 3 * tf.HOP)

    # outputs[system] = (on the mixes, on clean speech, on noise alone), aligned with the input.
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
        # Delays, measured on clean speech where the match is unambiguous: the
        # denoiser's should be 0 (it compensates its own), RNNoise's is removed.
        probe = clean_set[0]
        rn_lag = best_lag(systems.run_rnnoise([probe], tmp)[0], probe)
        inputs = noisy + clean_set + noise_only

        def split(out):
            return out[:m], out[m: m + len(clean_set)], out[m + len(clean_set):]
        outputs = {NOISY: (noisy, clean_set, noise_only), MODEL: split(systems.run_denoiser(model_path, inputs, tmp))}
        kv_lag = best_lag(outputs[MODEL][1][0], probe)
        rn = systems.run_rnnoise(inputs, tmp)
        outputs[RNNOISE] = split([shift(y, rn_lag) for y in rn[: m + len(clean_set)]] + rn[m + len(clean_set):])
        df_note = None
        if not args.no_deep_filter_check:
            plain_path = systems.without_deep_filter(model_path, os.path.join(tmp, "without_df.tar.gz"))
            outputs[NO_DF] = split(systems.run_denoiser(plain_path, inputs, tmp))
            if all(np.array_equal(a, b) for a, b in zip(outputs[NO_DF][0], outputs[MODEL][0])):
                # An older denoiser that keeps its own stage bounds: nothing to compare.
                df_note = "the denoiser ignores the stage bounds in the archive's config.ini: no comparison"
                del outputs[NO_DF]

        timings["systems"] = time.monotonic() - started
        with contextlib.ExitStack() as stack:
            if not args.no_word_error:
                # The recogniser, the slowest part, works in its own processes
                # while the other scores are computed.
                groups = {"reference": [c[cut] for c in refs + clean_set]}
                # Not the model without its deep filter: its table leaves the recogniser out.
                for system, (sigs, clean_out, _) in outputs.items():
                    if system != NO_DF:
                        groups[system] = [s[cut] for s in sigs] + ([] if system == NOISY else [s[cut] for s in clean_out])
                executor = stack.enter_context(word_error.pool(args.recogniser, args.jobs))
                transcripts = word_error.submit(executor, groups, tf.SR,
                                                word_error.known_languages(split_languages(args.data, args.split)))
            scores = {}
            for system, (sigs, clean_out, quiet) in outputs.items():
                r = scores[system] = {}
                r["si_sdr"] = np.array([rs.si_sdr(s[cut], c[cut]) for s, c in zip(sigs, refs)])
                r["clean_si_sdr"] = np.array([rs.si_sdr(s[cut], c[cut]) for s, c in zip(clean_out, clean_set)])
                r["low_band"] = np.array([rs.low_band_error_db(s[cut], c[cut], tf.SR) for s, c in zip(sigs, refs)])
                r["kept"] = np.array([rs.energy_kept_db(s[cut], c[cut], tf.SR) for s, c in zip(clean_out, clean_set)])
                r["attenuation"] = np.array([10 * np.log10(np.mean(x[cut] ** 2) / (np.mean(y[cut] ** 2) + 1e-20))
                                             for x, y in zip(noise_only, quiet)])
            pesq, stoi = perceptual_scores([(s[cut], c[cut]) for sigs, _, _ in outputs.values() for s, c in zip(sigs, refs)], args.jobs)
            for k, system in enumerate(outputs):
                scores[system]["pesq"], scores[system]["stoi"] = pesq[k * m: (k + 1) * m], stoi[k * m: (k + 1) * m]
            timings["WB-PESQ and STOI"] = time.monotonic() - started - sum(timings.values())
            if not args.no_dnsmos:
                for system, (sigs, _, _) in outputs.items():
                    dn = systems.dnsmos(sigs, tmp)
                    for key in DNSMOS_KEYS:
                        scores[system][key] = np.array([d[key] for d in dn])
                timings["DNSMOS"] = time.monotonic() - started - sum(timings.values())
            if not args.no_word_error:
                texts, languages = transcripts()
                for system in groups.keys() - {"reference"}:
                    counted = [word_error.counts(ref, hyp, lang) for ref, hyp, lang in zip(texts["reference"], texts[system], languages)]
                    errors, words = np.array([c[0] for c in counted]), np.array([c[1] for c in counted])
                    scores[system].update(wer_errors=errors[:m], wer_words=words[:m])
                    if system != NOISY:
                        scores[system].update(clean_wer_errors=errors[m:], clean_wer_words=words[m:])
                lang_count = {}
                for lang in languages:
                    lang_count[lang] = lang_count.get(lang, 0) + 1
                timings["recogniser, after the rest"] = time.monotonic() - started - sum(timings.values())
        banded = np.array([rs.band_share_db(c, tf.SR) >= BAND_SHARE_DB for c in clean_set])

    described = {"unseen": "whole packages never trained on (their speech and noise)",
                 "valid": "held-out speakers/languages and noise files of the training packages"}[args.split]
    lines = [f"Model: {name}", "",
             f"Split `{args.split}`: {described}; plain mixes, {args.clips} clips of "
             f"{args.seconds:g} s per SNR bucket; model through `calvane-cli denoise`, its remaining lag "
             f"{kv_lag} samples; RNNoise lag {rn_lag} samples (removed). Noise-only clips give the attenuation, "
             f"{len(clean_set)} clean clips the damage to clean speech (clean in).", ""]
    has_wer = not args.no_word_error
    if has_wer:
        lines += [f"Word error (WER): `{args.recogniser}` transcribes each output in the language it detects on the clean voice "
                  "(" + ", ".join(f"{k} {v}" for k, v in sorted(lang_count.items(), key=lambda kv: -kv[1])) + " clips), "
                  "against its own transcript of that clean voice: errors over words of all clips, in %.", ""]
    head = [f"SI-SDRi {b} dB" for b in BUCKETS] + ["SI-SDR", "clean-in SI-SDR", "noise attenuation dB", "DNSMOS SIG", "BAK", "OVRL"]
    head += ["WB-PESQ", "STOI"] + (["WER %", "clean-in WER %"] if has_wer else []) + ["clean-in 4-12 kHz kept dB"]
    lines += ["| System | " + " | ".join(head) + " |", "|---" * (len(head) + 1) + "|"]
    base = scores[NOISY]["si_sdr"]
    for system, r in scores.items():
        cells = [f"{np.mean(r['si_sdr'][mixed == b] - base[mixed == b]):+.2f}" for b in BUCKETS]
        cells += [f"{np.mean(r['si_sdr']):.2f}", f"{np.mean(r['clean_si_sdr']):.1f}", f"{np.mean(r['attenuation']):.1f}"]
        cells += [f"{np.mean(r[k]):.2f}" if k in r else "nan" for k in DNSMOS_KEYS]
        cells += [f"{np.nanmean(r['pesq']):.2f}", f"{np.mean(r['stoi']):.3f}"]
        if has_wer:
            cells += [f"{100 * word_error.rate(r[p + 'wer_errors'], r[p + 'wer_words']):.1f}" if p + "wer_errors" in r else "–"
                      for p in ("", "clean_")]
        cells.append(f"{np.mean(r['kept'][banded]):+.2f}")
        lines.append(f"| {system} | " + " | ".join(cells) + " |")

    def wer_diff(a, b, at):
        d, se = word_error.paired_difference(a["wer_errors"][at], b["wer_errors"][at], a["wer_words"][at])
        return f"{100 * d:+.1f} ± {100 * se:.1f}"

    kv, rn = scores[MODEL], scores[RNNOISE]
    # Per-clip differences of the model from RNNoise, paired on the same clips.
    keys = [k for k in DNSMOS_KEYS if k in kv] + ["si_sdr", "pesq", "stoi"]
    names = {"sig": "SIG", "bak": "BAK", "ovrl": "OVRL", "si_sdr": "SI-SDR", "pesq": "WB-PESQ", "stoi": "STOI",
             "low_band": "low-band error dB"}
    diff = {k: kv[k] - rn[k] for k in keys}
    every = np.ones(m, bool)
    lines += ["", "korvalin minus RNNoise on the same clips, mean and standard error: "
              + ", ".join(f"{names[k]} {paired(d)}" for k, d in diff.items())
              + (f", WER {wer_diff(kv, rn, every)} points" if has_wer else "") + ".", ""]
    table_keys = [k for k in ("ovrl", "sig", "bak") if k in kv] + ["pesq", "stoi"]

    def table(title, labels, masks):
        head = (["korvalin OVRL", "RNNoise OVRL"] if "ovrl" in kv else []) + [f"{names[k]} difference" for k in table_keys]
        head += ["korvalin WER %", "RNNoise WER %", "WER difference"] if has_wer else []
        out = [f"| {title} | " + " | ".join(head) + " |", "|---" * (len(head) + 1) + "|"]
        for label, at in zip(labels, masks):
            cells = [f"{kv['ovrl'][at].mean():.2f}", f"{rn['ovrl'][at].mean():.2f}"] if "ovrl" in kv else []
            cells += [paired(diff[k][at]) for k in table_keys]
            if has_wer:
                cells += [f"{100 * word_error.rate(s['wer_errors'][at], s['wer_words'][at]):.1f}" for s in (kv, rn)]
                cells.append(wer_diff(kv, rn, at))
            out.append(f"| {label} | " + " | ".join(cells) + " |")
        return out
    lines += table("SNR dB", BUCKETS, [mixed == b for b in BUCKETS])
    for title, source_names, of in (("Noise source", sources, noise_of), ("Speech source", voices, voice_of)):
        source_of = np.array([of(i) for b in BUCKETS for i in range(args.clips)])
        lines += [""] + table(title, source_names, [source_of == k for k in range(len(source_names))])

    # Do no harm: clean voices in, what comes out.
    clean_voice = np.array([voice_of(i) for i in range(len(clean_set))])
    lines += ["", "Clean voices in (no noise): the energy kept in 4-12 kHz, which DNSMOS and WB-PESQ (16 kHz) cannot hear, "
              f"over the clips whose voice has that band (it holds at least {BAND_SHARE_DB} dB of their energy); "
              "SI-SDR of the output against the input"
              + ("; WER against the recogniser's transcript of the input" if has_wer else "") + ". Paired per clip.", ""]
    head = ["clips with the band", "korvalin kept dB", "RNNoise kept dB", "kept difference dB", "korvalin SI-SDR", "RNNoise SI-SDR",
            "SI-SDR difference"] + (["korvalin WER %", "RNNoise WER %"] if has_wer else [])
    lines += ["| Speech source | " + " | ".join(head) + " |", "|---" * (len(head) + 1) + "|"]
    for label, at in list(zip(voices, [clean_voice == k for k in range(len(voices))])) + [("all", np.ones(len(clean_set), bool))]:
        band = at & banded
        cells = [f"{band.sum()}/{at.sum()}"]
        if band.sum() > 1:
            cells += [f"{kv['kept'][band].mean():+.2f}", f"{rn['kept'][band].mean():+.2f}", paired(kv["kept"][band] - rn["kept"][band])]
        else:
            cells += ["–"] * 3
        cells += [f"{kv['clean_si_sdr'][at].mean():.1f}", f"{rn['clean_si_sdr'][at].mean():.1f}",
                  paired(kv["clean_si_sdr"][at] - rn["clean_si_sdr"][at])]
        if has_wer:
            cells += [f"{100 * word_error.rate(s['clean_wer_errors'][at], s['clean_wer_words'][at]):.1f}" for s in (kv, rn)]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    if df_note:
        lines += ["", f"Deep filter: {df_note}."]
    elif NO_DF in scores:
        plain = scores[NO_DF]
        df_keys = [k for k in ("ovrl", "sig", "bak") if k in kv] + ["si_sdr", "low_band", "pesq", "stoi"]
        lines += ["", "The deep filter's contribution: korvalin minus the same archive with its deep-filter stage never run "
                  "(band gains on every bin), paired per clip; low-band error: error energy below 4.8 kHz (the deep filter's "
                  "band) relative to the clean speech's there, lower is better.", ""]
        head = [f"{names[k]} difference" for k in df_keys]
        lines += ["| SNR dB | " + " | ".join(head) + " |", "|---" * (len(head) + 1) + "|"]
        for label, at in list(zip(BUCKETS, [mixed == b for b in BUCKETS])) + [("all", every)]:
            cells = [paired(kv[k][at] - plain[k][at]) for k in df_keys]
            lines.append(f"| {label} | " + " | ".join(cells) + " |")

    if args.ceilings and not args.no_dnsmos:
        with tempfile.TemporaryDirectory() as tmp:
            ceiling = {"clean reference": systems.dnsmos(refs, tmp),
                       "ideal ratio mask": systems.dnsmos([ideal_mask(x, c) for x, c in mixes], tmp)}
        timings["ceilings"] = time.monotonic() - started - sum(timings.values())
        lines += ["", "DNSMOS OVRL minus RNNoise's on the same clips, of the model and of two ceilings: the clean "
                  "references themselves and the ideal ratio mask (each bin scaled by its true speech share).", "",
                  "| SNR dB | korvalin | " + " | ".join(ceiling) + " |", "|---" * (len(ceiling) + 2) + "|"]
        ovrl = [kv["ovrl"]] + [np.array([s["ovrl"] for s in sc]) for sc in ceiling.values()]
        for b in BUCKETS + ("all",):
            at = np.array([b == "all" or x == b for x in mixed])
            lines.append(f"| {b} | " + " | ".join(paired(v[at] - rn["ovrl"][at]) for v in ovrl) + " |")
    text = "\n".join(lines)
    print(text)
    print(f"\ntook {time.monotonic() - started:.0f} s: " + ", ".join(f"{k} {v:.0f} s" for k, v in timings.items()), file=sys.stderr)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Korvalin 3 evaluation\n\nMade with `train/evaluate " + " ".join(argv or sys.argv[1:]) + "`.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
