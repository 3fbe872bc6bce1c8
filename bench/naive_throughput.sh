#!/usr/bin/env bash
# Naive throughput through the whole engine as a ratio of the direct outbound through the
# same engine, side by side in one run, with each process's CPU beside the naive figures:
#
#   bench/naive_throughput.sh BUILD_DIR [SECONDS]
#
# iperf3 with 1 and 8 flows, both directions; the measuring is done by
# bench/lib/naive_bench.py. Needs root.
set -euo pipefail
build=${1:-build-bench}
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
engine=$build/bin/kuvoengine
[ -x "$engine" ] || { echo "naive bench: no engine at $engine" >&2; exit 1; }
exec /usr/bin/python3 "$here/lib/naive_bench.py" "$engine" "$secs"
