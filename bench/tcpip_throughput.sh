#!/usr/bin/env bash
# Throughput of the user-space TCP/IP stack against the Linux kernel: iperf3 through
# the kernel-peer harness (TUN device, our stack, relay over a veth pair) as a ratio
# of the same iperf3 run over the bare veth pair, measured side by side, MTU 1420.
#
#   bench/tcpip_throughput.sh BUILD_DIR [SECONDS]
#
# Reports single-flow and 64-flow figures, forward (the kernel sends into the stack)
# and reverse (-R: the stack sends), for two harnesses at once: one on a device with
# checksum and segmentation offload (virtio-net headers, 64 KiB segments both ways)
# and one on a plain device (one packet per read and write). Both devices are
# multi-queue, with one stack per queue on its own thread (QUEUES of them, by default
# the number of cores up to 4), as an engine running one stack task per core would.
# Each connection's relay has RX_BUF bytes of receive ring (128 KiB by default) and
# TX_BUF of send ring (256 KiB): a single upload moves at most one receive window
# per round trip through the relay, so with the packet path's 32 KiB the figure is
# the relay's round-trip time rather than the stack's cost per byte (RX_BUF=32768
# TX_BUF=131072 measures those sizes). Needs root. HARNESS_ARGS adds options to both
# harnesses.
set -euo pipefail
build=${1:-build-bench}
secs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
harness=$build/tests/kuvo_tcpip_harness
[ -x "$harness" ] || { echo "tcpip bench: no harness at $harness" >&2; exit 1; }
# shellcheck source=../tests/lib/netns.sh
source "$here/../tests/lib/netns.sh"

mtu=1420
queues=${QUEUES:-$(nproc)}
[ "$queues" -gt 4 ] && queues=4
bufs=(--rx-buf "${RX_BUF:-131072}" --tx-buf "${TX_BUF:-262144}")
netns_new app app
netns_new up up
netns_veth "$app" 10.203.0.1/24 "$up" 10.203.0.2/24
ip -n "$app" link set veth0 mtu $mtu
ip -n "$up" link set veth1 mtu $mtu
log=$(mktemp)
trap 'netns_cleanup; rm -f "$log"' EXIT
# ktun0 (offload) carries 10.202.0.0/16, ktun1 (plain) 10.204.0.0/16; both relay to
# the same server.
for i in 0 1; do
  ip -n "$app" tuntap add dev ktun$i mode tun multi_queue
  ip -n "$app" addr add 10.20$((1 + 4 * i)).0.1/24 dev ktun$i
  # The engine's device queue: the kernel's 500 packets overflow under 64 plain flows.
  ip -n "$app" link set ktun$i mtu $mtu txqueuelen 10000 up
  ip -n "$app" route add 10.20$((2 + 2 * i)).0.0/16 dev ktun$i
done
# shellcheck disable=SC2086
netns_bg "$app" "$harness" --tun ktun0 --addr 10.201.0.1/24 --mtu $mtu --upstream 10.203.0.2 --offload \
  --queues "$queues" "${bufs[@]}" ${HARNESS_ARGS:-} 2>"$log"
# shellcheck disable=SC2086
netns_bg "$app" "$harness" --tun ktun1 --addr 10.205.0.1/24 --mtu $mtu --upstream 10.203.0.2 \
  --queues "$queues" "${bufs[@]}" ${HARNESS_ARGS:-} 2>/dev/null
netns_bg "$up" iperf3 -s -B 10.203.0.2 -p 5201 >/dev/null 2>&1
netns_wait_port "$up" 5201
sleep 0.2
grep -q "offload on" "$log" || echo "tcpip bench: the offload harness fell back to a plain device" >&2

# iperf3 run → received bits per second
rate() {
  netns_exec "$app" iperf3 -c "$1" -p 5201 -t "$secs" --json "${@:2}" |
    /usr/bin/python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}

echo "relay rings ${bufs[*]}, $queues queue(s) per device"
printf '%-20s %10s %10s %10s %9s %9s\n' "case (Mbit/s)" "offload" "plain" "veth" "offload%" "plain%"
for flows in 1 64; do
  for dir in forward reverse; do
    extra=(-P "$flows")
    [ "$dir" = reverse ] && extra+=(-R)
    bare=$(rate 10.203.0.2 "${extra[@]}")
    off=$(rate 10.202.0.2 "${extra[@]}")
    plain=$(rate 10.204.0.2 "${extra[@]}")
    /usr/bin/python3 -c "import sys; o,p,b=map(int,sys.argv[1:4]); print(f'{sys.argv[4]:<20} {o/1e6:10.0f} {p/1e6:10.0f} {b/1e6:10.0f} {o/b:9.1%} {p/b:9.1%}')" \
      "$off" "$plain" "$bare" "$flows flow(s) $dir"
  done
done
