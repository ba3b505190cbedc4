#!/usr/bin/env bash
# Builds the loader's fuzz target with clang and runs it for a bounded time,
# seeded with the test graphs. A fixed seed keeps the test run repeatable; longer
# exploratory runs use the same binary with a random seed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
seconds=${2:-60}
cmake -S "$here/standalone" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug > /dev/null
nice cmake --build "$out" -j2
corpus="$out/corpus"
mkdir -p "$corpus"
cp "$here"/../fixtures/models/*.onnx "$here"/../fixtures/bad/*.onnx "$here"/../fixtures/hostile/*.onnx "$corpus"/
# Leaks of protobuf's one-time registrations are not ours to judge here.
# The time limit catches hangs: one fuzzed convolution graph takes about 40 s
# of one core to load under the sanitizers, and is no hang.
ASAN_OPTIONS=detect_leaks=0 "$out/onnx_load_fuzz" -seed=1 -max_total_time="$seconds" -rss_limit_mb=2048 \
  -timeout=120 -max_len=65536 "$corpus"
