#!/usr/bin/env bash
# The whole engine against the bare veth pair it runs over, side by side in one run:
# kuvoengine tunnels an application namespace with the direct outbound (MTU 1420), and
# the same work goes once through the tunnel and once straight over the veth pair.
#
#   bench/engine_throughput.sh BUILD_DIR [SECONDS] [CONNECTIONS]
#
# Reports iperf3 throughput (1 and 16 flows, forward and reverse -R) as a ratio to the
# bare veth pair, connection set-up (first write to first echoed read on a new
# connection, median and p99 over CONNECTIONS sequential connections, as a difference
# to direct) and the engine's resident memory idle and with 512 connections held open,
# each next to its target. KUVO_BENCH_ONLY=memory,setup,throughput picks parts. The
# measuring is done by bench/lib/engine_bench.py. Needs root.
set -euo pipefail
build=${1:-build-bench}
secs=${2:-5}
connections=${3:-2000}
here=$(cd "$(dirname "$0")" && pwd)
engine=$build/bin/kuvoengine
[ -x "$engine" ] || { echo "engine bench: no engine at $engine" >&2; exit 1; }
exec /usr/bin/python3 "$here/lib/engine_bench.py" "$engine" "$secs" "$connections"
