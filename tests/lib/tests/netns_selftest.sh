#!/usr/bin/env bash
# Self-test of the shell harness: two namespaces joined by veth can ping each other,
# and nothing is left once the script ends, also when it is stopped by TERM.
# (bash runs traps only between commands: a script that waits long should wait with
# `cmd & wait $!` so that TERM reaches its clean-up at once.)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/netns.sh"

netns_new a sa
netns_new b sb
netns_veth "$a" 10.232.0.1/24 "$b" 10.232.0.2/24
netns_exec "$a" ping -c1 -W2 10.232.0.2 >/dev/null
netns_resolver "$a" 10.232.0.2
[ "$(netns_exec "$a" cat /etc/resolv.conf)" = "nameserver 10.232.0.2" ]
netns_bg "$b" sleep 60
netns_cleanup
if ip netns list | grep -qE "^($a|$b)( |$)"; then echo "left behind: $a $b" >&2; exit 1; fi

# A script stopped by TERM removes its namespaces and its background processes.
marker=$(mktemp)
bash -c ". '$here/netns.sh'; netns_new x term; echo \$x >'$marker'; netns_bg \$x sleep 60; sleep 60 & _netns_pids+=(\$!); wait \$!" 2>/dev/null &
runner=$!
for _ in $(seq 100); do [ -s "$marker" ] && break; sleep 0.05; done
name=$(cat "$marker")
rm -f "$marker"
[ -n "$name" ]
ip netns list | grep -q "^$name" || { echo "namespace $name was not created" >&2; exit 1; }
kill -TERM "$runner"
wait "$runner" || true
if ip netns list | grep -q "^$name"; then echo "left behind after TERM: $name" >&2; exit 1; fi
echo "netns shell harness: ok"
