#!/usr/bin/env bash
# Soak benchmark: the engine with the model through a private sound server
# while speech in noise loops into the microphone, for MINUTES minutes.
# Prints, every EVERY seconds (default 60), the microphone-to-cable latency,
# what the sound server holds of our two streams, the output fill, the
# underruns and overruns, CPU, resident memory and the load average.
#
#   tools/bench/soak.sh MINUTES [EVERY]      (needs build/calvane-cli)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: tools/bench/soak.sh MINUTES [EVERY]" >&2; exit 2; }
exec /usr/bin/python3 "$root/tools/bench/soak.py" "$@"
