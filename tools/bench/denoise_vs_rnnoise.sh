#!/usr/bin/env bash
# File denoising, side by side in one run: calvane-cli denoise and RNNoise
# (wasm in node) on the same 60-second 48 kHz noisy speech file. Prints the
# real-time factor and peak memory of each and their ratio.
#   tools/bench/denoise_vs_rnnoise.sh [SECONDS]   (needs scripts/build first)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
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

measure() {  # name, command...: wall s, user s, system s, peak resident KiB
  local name=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" >"$work/$name.out"
}
measure calvane "$root/build/calvane-cli" denoise "$work/noisy.wav" "$work/calvane.wav"
measure rnnoise node "$root/tools/bench/rnnoise_file.mjs" "$work/noisy.wav" "$work/rnnoise.wav"

/usr/bin/python3 - "$work" "$seconds" <<'PY'
import json, sys
work, seconds = sys.argv[1], float(sys.argv[2])
def load(name):
    e, u, s, rss = open(f"{work}/{name}.time").read().split()
    return float(e), float(u) + float(s), int(rss) / 1024
cw, cc, cm = load("calvane"); rw, rc, rm = load("rnnoise")
rn = json.loads(open(f"{work}/rnnoise.out").read())
print(open(f"{work}/calvane.out").read().strip())
for name, w, c, m in (("calvane-cli denoise", cw, cc, cm), ("rnnoise (wasm, node)", rw, rc, rm)):
    print(f"{name}: real-time factor {w/seconds:.4f} wall, {c/seconds:.4f} CPU; peak memory {m:.1f} MiB")
print(f"rnnoise frame loop alone: real-time factor {rn['process_seconds']/seconds:.4f} wall")
print(f"calvane / rnnoise: wall {cw/rw:.2f}x, CPU {cc/rc:.2f}x, peak memory {cm/rm:.2f}x")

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
