#!/bin/sh
# This engine against ONNX Runtime on the same three networks, side by side in
# one run: rounds alternate between the two so that both see the same load,
# and the ratio is taken per round. Prints one line per round and the median.
#
#   krvlib/onnx/bench/vs_ort.sh [models folder] [rounds]
# from the repository root after `ctest -R onnx_` has extracted the networks.
set -eu
here=$(dirname "$(readlink -f "$0")")
root=$(readlink -f "$here/../../..")
models=${1:-$root/build/onnx-korvalin}
rounds=${2:-3}
bench=$root/build/bench/onnx_network_bench
# The fastest kernel table, in each weight format.
last=$(KRV_ONNX_BENCH_MODELS=$models "$bench" --benchmark_list_tests --benchmark_filter='BM_OneHop/[0-9]$' | tail -n 1 | sed 's|.*/||')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq "$rounds"); do
  KRV_ONNX_BENCH_MODELS=$models "$bench" --benchmark_filter="BM_OneHop/(|1|2)0*$last\$" \
    --benchmark_min_time=1 --benchmark_format=json > "$tmp/ours.json" 2>/dev/null
  node "$here/ort_time.mjs" "$models" 1000 > "$tmp/batched.txt"
  node "$here/ort_time.mjs" "$models" 1 > "$tmp/single.txt"
  /usr/bin/python3 - "$tmp" "$r" <<'PY'
import json, sys
tmp, r = sys.argv[1], sys.argv[2]
ours = {b["label"]: b["real_time"] / 1000 for b in json.load(open(f"{tmp}/ours.json"))["benchmarks"]}
def ort(name):
    for line in open(f"{tmp}/{name}.txt"):
        if line.startswith("one hop"):
            return float(line.split()[2])
batched, single = ort("batched"), ort("single")
cells = "  ".join(f"{k}: {v:.4f} ms ({batched / v:.2f}x batched, {single / v:.2f}x per call)" for k, v in ours.items())
print(f"round {r}: ONNX Runtime {batched:.4f} ms batched, {single:.4f} ms per call  |  {cells}", flush=True)
with open(f"{tmp}/rounds.jsonl", "a") as f:
    f.write(json.dumps({"batched": batched, "single": single, "ours": ours}) + "\n")
PY
done
/usr/bin/python3 - "$tmp" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(f"{sys.argv[1]}/rounds.jsonl")]
print("median of the per-round ratios (ONNX Runtime time / ours; above 1: ours is faster):")
for label in rows[0]["ours"]:
    b = statistics.median(r["batched"] / r["ours"][label] for r in rows)
    s = statistics.median(r["single"] / r["ours"][label] for r in rows)
    t = statistics.median(r["ours"][label] for r in rows)
    print(f"  {label:18s} {t:.4f} ms per hop; {b:.2f}x ONNX Runtime batched, {s:.2f}x per call")
PY
