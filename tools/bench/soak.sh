#!/usr/bin/env bash
# Soak benchmark: the engine with the model through a private sound server
# while speech in noise loops into the microphone, for MINUTES minutes.
# Prints, once a minute, the engine's underruns and overruns, the output
# fill, CPU and resident memory, and the microphone-to-cable latency at the
# start and at the end.
#
#   tools/bench/soak.sh MINUTES      (needs build/calvane-cli)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: tools/bench/soak.sh MINUTES" >&2; exit 2; }
exec /usr/bin/python3 "$root/tools/bench/soak.py" "$1"
