# Network-namespace harness for shell test scripts. Source it, then:
#
#   netns_new ns_a a                            # sets $ns_a: uniquely named namespace, lo up
#   netns_veth "$ns_a" 10.9.0.1/24 "$ns_b" 10.9.0.2/24
#   netns_exec "$ns_a" ping -c1 10.9.0.2
#   netns_bg "$ns_b" dnsmasq -k ...             # started in the background, killed at exit
#   netns_resolver "$ns_a" 10.9.0.2             # the namespace's own resolv.conf
#
# Everything made here is removed when the script exits, however it exits (normal end,
# failure, INT, TERM, HUP). Namespaces left behind by a run that was killed outright
# are swept by the next run: their names carry the owning process id. Nothing here
# touches the host namespace's links, routes or DNS.
#
# Needs root (ip netns). Names: kt<pid>-<tag>-<n>, short enough for the kernel.

NETNS_PREFIX=kt
_netns_created=()
_netns_pids=()
_netns_counter=0

_netns_sweep_stale() {
  local name pid
  for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${NETNS_PREFIX}[0-9]+-" || true); do
    pid=${name#"$NETNS_PREFIX"}
    pid=${pid%%-*}
    if ! kill -0 "$pid" 2>/dev/null; then
      _netns_delete "$name"
    fi
  done
}

_netns_delete() {
  local name=$1 p
  for p in $(ip netns pids "$name" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
  ip netns delete "$name" 2>/dev/null || true
  rm -rf "/etc/netns/$name"
}

netns_cleanup() {
  local p n
  for p in "${_netns_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${_netns_pids[@]}"; do { wait "$p"; } 2>/dev/null || true; done
  for n in "${_netns_created[@]}"; do _netns_delete "$n"; done
  _netns_created=()
  _netns_pids=()
}

trap 'netns_cleanup' EXIT
trap 'netns_cleanup; exit 130' INT
trap 'netns_cleanup; exit 143' TERM
trap 'netns_cleanup; exit 129' HUP

# Prints a new namespace's name (registration happens in netns_new, in this shell).
_netns_make() {
  local tag=${1:-ns}
  _netns_counter=$((_netns_counter + 1))
  local name="${NETNS_PREFIX}$$-${tag}-${_netns_counter}-${RANDOM}"
  ip netns add "$name" || return 1
  ip -n "$name" link set lo up
  echo "$name"
}

# Creates a namespace and registers it for clean-up in the current shell.
# netns_new VAR TAG: sets VAR to the namespace's name.
netns_new() {
  local __var=$1 tag=${2:-ns} name
  name=$(_netns_make "$tag") || return 1
  _netns_created+=("$name")
  printf -v "$__var" '%s' "$name"
}

# netns_veth NS_A ADDR_A NS_B ADDR_B [NAME_A NAME_B]: a veth pair, one end in each
# namespace, addresses with prefix (10.9.0.1/24 or fd00::1/64), both ends up.
netns_veth() {
  local a=$1 addr_a=$2 b=$3 addr_b=$4 if_a=${5:-veth0} if_b=${6:-veth1}
  ip -n "$a" link add "$if_a" type veth peer name "$if_b" netns "$b" || return 1
  ip -n "$a" addr add "$addr_a" dev "$if_a" nodad 2>/dev/null || ip -n "$a" addr add "$addr_a" dev "$if_a"
  ip -n "$b" addr add "$addr_b" dev "$if_b" nodad 2>/dev/null || ip -n "$b" addr add "$addr_b" dev "$if_b"
  ip -n "$a" link set "$if_a" up
  ip -n "$b" link set "$if_b" up
}

netns_exec() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# netns_bg NS CMD...: starts CMD inside NS in the background; it is stopped at exit.
# Sets NETNS_LAST_PID.
netns_bg() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@" &
  NETNS_LAST_PID=$!
  _netns_pids+=("$NETNS_LAST_PID")
}

# netns_resolver NS ADDR...: the resolv.conf that programs inside NS see.
netns_resolver() {
  local ns=$1 addr
  shift
  mkdir -p "/etc/netns/$ns"
  : >"/etc/netns/$ns/resolv.conf"
  for addr in "$@"; do echo "nameserver $addr" >>"/etc/netns/$ns/resolv.conf"; done
}

# netns_wait_port NS PORT [PROTO] [TRIES]: waits until something listens on PORT in NS.
netns_wait_port() {
  local ns=$1 port=$2 proto=${3:-tcp} tries=${4:-100} flag=-ltn
  [ "$proto" = udp ] && flag=-lun
  while [ "$tries" -gt 0 ]; do
    if ip netns exec "$ns" ss -H $flag "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
    sleep 0.05
    tries=$((tries - 1))
  done
  echo "netns: nothing listens on $proto port $port in $ns" >&2
  return 1
}

_netns_sweep_stale
