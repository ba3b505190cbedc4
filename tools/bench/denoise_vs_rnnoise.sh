#!/usr/bin/env bash
# File denoising, side by side in one run: calvane-cli denoise and RNNoise
# (wasm in node) on the same 60-second 48 kHz noisy speech file, alternating
# for ROUNDS rounds on one core (the last one, so both see the same load).
# Prints the real-time factor and peak memory of each, their ratios, and
# calvane's CPU time against RNNoise's frame loop alone (medians of the rounds).
#   tools/bench/denoise_vs_rnnoise.sh [SECONDS] [ROUNDS]   (needs scripts/build first)
# KRV_ONNX_KERNELS=avx2 measures the AVX2 path on a machine with AVX-512.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
rounds=${2:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -d "$root/tools/reference/node_modules" ] || (cd "$root/tools/reference" && npm ci --no-audit --no-fund >/dev/null)

# Speech (espeak-ng, repeated to length) plus pink noise at about 10 dB SNR.
text="The quick brown fox jumps over the lazy dog. Noise removal should keep every word clear while the fan hums behind."
espeak-ng -w "$work/voice.wav" "$text"
sox "$work/voice.wav" -r 48000 -c 1 "$work/voice48.wav"
sox "$work/voice48.wav" "$work/speech.wav" repeat 40 trim 0 "$seconds" norm -6
sox -n -r 48000 -c 1 -b 16 "$work/noise.wav" synth "$seconds" pinknoise vol 0.06
sox -m "$work/speech.wav" "$work/noise.wav" -b 16 "$work/noisy.wav"

pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
measure() {  # name, round, command...: wall s, user s, system s, peak resident KiB
  local name=$1 round=$2; shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.$round.time" "${pin[@]}" "$@" >"$work/$name.$round.out"
}
for r in $(seq "$rounds"); do
  measure calvane "$r" "$root/build/calvane-cli" denoise "$work/noisy.wav" "$work/calvane.wav"
  measure rnnoise "$r" node "$root/tools/bench/rnnoise_file.mjs" "$work/noisy.wav" "$work/rnnoise.wav"
done

/usr/bin/python3 - "$work" "$seconds" "$rounds" <<'PY'
import json, statistics, sys
work, seconds, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
def load(name, r):
    e, u, s, rss = open(f"{work}/{name}.{r}.time").read().split()
    return float(e), float(u) + float(s), int(rss) / 1024
def med(f):
    return statistics.median(f(r) for r in range(1, rounds + 1))
cw, cc, cm = (med(lambda r, i=i: load("calvane", r)[i]) for i in range(3))
rw, rc, rm = (med(lambda r, i=i: load("rnnoise", r)[i]) for i in range(3))
loop = med(lambda r: json.loads(open(f"{work}/rnnoise.{r}.out").read())["process_seconds"])
print(open(f"{work}/calvane.1.out").read().strip())
print(f"medians of {rounds} alternating round(s):")
for name, w, c, m in (("calvane-cli denoise", cw, cc, cm), ("rnnoise (wasm, node)", rw, rc, rm)):
    print(f"{name}: real-time factor {w/seconds:.4f} wall, {c/seconds:.4f} CPU; peak memory {m:.1f} MiB")
print(f"rnnoise frame loop alone: real-time factor {loop/seconds:.4f} wall")
print(f"calvane / rnnoise: wall {cw/rw:.2f}x, CPU {cc/rc:.2f}x, peak memory {cm/rm:.2f}x")
# The frame loop is timed by the clock: on a busy machine it grows with the
# load, as calvane's wall time does, while CPU times do not.
def vs_loop(i):
    return med(lambda r: load("calvane", r)[i] / json.loads(open(f"{work}/rnnoise.{r}.out").read())["process_seconds"])
print(f"calvane / rnnoise frame loop alone: wall {vs_loop(0):.2f}x, calvane CPU {vs_loop(1):.2f}x")

# Quality against the clean speech: scale-invariant SDR, each output at its
# best alignment (RNNoise keeps its own lag; calvane's is compensated).
import numpy as np, soundfile as sf
clean = sf.read(f"{work}/speech.wav", dtype="float64")[0]
def si_sdr(out, max_lag=2400):
    n = len(clean) - 2 * max_lag
    ref = clean[max_lag:max_lag + n]
    def score(lag):
        y = out[max_lag + lag:max_lag + lag + n]
        a = np.dot(y, ref) / np.dot(ref, ref)
        return 10 * np.log10(np.sum((a * ref) ** 2) / max(np.sum((y - a * ref) ** 2), 1e-20))
    m = min(n, 5 * 48000)  # the first seconds settle the alignment
    lag = max(range(-max_lag, max_lag + 1), key=lambda k: np.dot(ref[:m], out[max_lag + k:max_lag + k + m]))
    return score(lag), lag
for name in ("noisy", "calvane", "rnnoise"):
    sdr, lag = si_sdr(sf.read(f"{work}/{name}.wav", dtype="float64")[0])
    print(f"SI-SDR {name}: {sdr:.2f} dB (lag {lag} samples)")
PY
