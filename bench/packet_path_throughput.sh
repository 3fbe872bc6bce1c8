#!/usr/bin/env bash
# Throughput of the packet path (TUN device, stack task, run task and the test relay
# flow): iperf3 through the packet-path harness as a ratio of the same iperf3 run over
# the bare veth pair, measured side by side, MTU 1420.
#
#   bench/packet_path_throughput.sh BUILD_DIR [SECONDS]
#
# The device is opened with offload; KUVO_BENCH_NO_OFFLOAD=1 measures it without.
#
# Reports single-flow, 16-flow and 64-flow figures, forward (the application sends) and
# reverse (-R: the flow sends toward the application). Needs root.
set -euo pipefail
build=${1:-build-bench}
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
harness=$build/tests/kuvo_packet_path_harness
[ -x "$harness" ] || { echo "packet path bench: no harness at $harness" >&2; exit 1; }
# shellcheck source=../tests/lib/netns.sh
source "$here/../tests/lib/netns.sh"

mtu=1420
netns_new app app
netns_new up up
netns_veth "$app" 10.213.0.1/24 "$up" 10.213.0.2/24
ip -n "$app" link set veth0 mtu $mtu
ip -n "$up" link set veth1 mtu $mtu
ip -n "$app" tuntap add dev ktun0 mode tun
ip -n "$app" addr add 10.211.0.1/24 dev ktun0
# The device queues as many packets as the engine gives its own.
ip -n "$app" link set ktun0 mtu $mtu txqueuelen 10000 up
ip -n "$app" route add 10.212.0.0/16 dev ktun0

netns_bg "$app" env KUVO_LOG=error "$harness" --tun ktun0 --addr 10.211.0.1/24 --mtu $mtu --upstream 10.213.0.2 \
  ${KUVO_BENCH_NO_OFFLOAD:+--no-offload} 2>/dev/null
netns_bg "$up" iperf3 -s -B 10.213.0.2 -p 5201 >/dev/null 2>&1
netns_wait_port "$up" 5201

# iperf3 run → received bits per second. A server still tearing down the previous
# test answers "busy": such a run is tried again.
rate() {
  local out
  for _ in 1 2 3; do
    out=$(netns_exec "$app" iperf3 -c "$1" -p 5201 -t "$secs" --json "${@:2}" || true)
    if printf '%s' "$out" |
      /usr/bin/python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' 2>/dev/null; then
      return 0
    fi
    sleep 1
  done
  echo "packet path bench: iperf3 $* failed" >&2
  return 1
}

printf '%-22s %12s %12s %8s\n' "case" "path Mbit/s" "veth Mbit/s" "ratio"
for flows in 1 16 64; do
  for dir in forward reverse; do
    extra=(-P "$flows")
    [ "$dir" = reverse ] && extra+=(-R)
    bare=$(rate 10.213.0.2 "${extra[@]}")
    path=$(rate 10.212.0.2 "${extra[@]}")
    /usr/bin/python3 -c "import sys; s,b=int(sys.argv[1]),int(sys.argv[2]); print(f'{sys.argv[3]:<22} {s/1e6:12.0f} {b/1e6:12.0f} {s/b:8.1%}')" \
      "$path" "$bare" "$flows flow(s) $dir"
  done
done
