#!/bin/bash
# `kuvoengine --restore` against recording stubs: resolvectl and resolvconf on PATH,
# pkill and ip bind-mounted over the real ones inside a private mount (and network)
# namespace, so the host's programs, mounts and network are never touched. A second
# run with the real ip checks that the IPv6 split routes left behind are removed.
#   restore_test.sh KUVOENGINE
set -euo pipefail
engine=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
  echo "needs root for the mount namespace"
  # CI runs as root: there a skip would hide a lost test.
  [ "${KUVO_REQUIRE_ROOT:-}" = 1 ] && exit 1
  exit 77
fi
real_pkill=$(command -v pkill)
real_ip=$(command -v ip)

work=$(mktemp -d /tmp/kuvo-restore.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for name in resolvectl resolvconf pkill ip; do
  cat > "$work/bin/$name" <<STUB
#!/bin/sh
amb=\$(sed -n 's/^CapAmb:[[:space:]]*//p' /proc/\$\$/status)
echo "$name \$* | \$amb" >> "$work/calls"
exit 0
STUB
  chmod 755 "$work/bin/$name"
done

status=0
fail() { echo "FAIL: $*"; status=1; }

# run PRIVILEGE LOG_LEVEL ARGS...: PRIVILEGE is "root" or "nocaps".
run() {
  local privilege=$1 level=$2
  shift 2
  local drop=()
  if [ "$privilege" = nocaps ]; then
    drop=(setpriv --bounding-set=-all --inh-caps=-all --ambient-caps=-all --)
  fi
  rm -f "$work/calls"
  unshare -m -n -- sh -c 'mount --bind "$1" "$2" && mount --bind "$3" "$4" && shift 4 && exec "$@"' sh \
    "$work/bin/pkill" "$real_pkill" "$work/bin/ip" "$real_ip" \
    "${drop[@]}" env PATH="$work/bin:/usr/bin:/bin" KUVO_LOG="$level" "$engine" "$@" \
    > "$work/out" 2> "$work/err" && code=0 || code=$?
}

expect_file() {  # expect_file NAME EXPECTED WHAT
  local got
  got=$(cat "$work/$1" 2>/dev/null || true)
  [ "$got" = "$2" ] || fail "$3: $1 was"$'\n'"$got"$'\n'"expected"$'\n'"$2"
}

caps=0000000000003000
none=0000000000000000

# Root: the helpers get CAP_NET_ADMIN and CAP_NET_RAW as ambient capabilities.
run root debug --restore wg9 ignored
[ "$code" = 0 ] || fail "exit code $code"
expect_file out "" "root restore"
expect_file calls "resolvectl revert wg9 | $caps
resolvconf -d wg9 | $caps
resolvectl flush-caches | $caps
pkill -HUP -x dnsmasq | $caps
ip -6 route del unreachable ::/1 | $caps
ip -6 route del unreachable 8000::/1 | $caps" "root restore"
expect_file err " · права на сеть переданы дочерним процессам
 · кэш имён сброшен (resolvectl)
 · кэш имён сброшен (pkill)
   имена возвращены системе (wg9)" "root restore"

# Without capabilities: no ambient set and no capability line.
run nocaps debug --restore wg9
[ "$code" = 0 ] || fail "exit code $code"
expect_file calls "resolvectl revert wg9 | $none
resolvconf -d wg9 | $none
resolvectl flush-caches | $none
pkill -HUP -x dnsmasq | $none
ip -6 route del unreachable ::/1 | $none
ip -6 route del unreachable 8000::/1 | $none" "restore without capabilities"
expect_file err " · кэш имён сброшен (resolvectl)
 · кэш имён сброшен (pkill)
   имена возвращены системе (wg9)" "restore without capabilities"

# The default interface, and KUVO_LOG: case folded, never trimmed, unknown words info.
info="   имена возвращены системе (kuvotun)"
debug=" · права на сеть переданы дочерним процессам\\n · кэш имён сброшен (resolvectl)\\n · кэш имён сброшен (pkill)\\n$info"
while IFS='|' read -r level expected; do
  run root "$level" --restore
  [ "$code" = 0 ] || fail "KUVO_LOG='$level': exit code $code"
  expect_file err "$(printf '%b' "$expected")" "KUVO_LOG='$level'"
done <<CASES
DEBUG|$debug
Debug|$debug
trace|$debug
info|$info
 debug|$info
debug |$info
verbose|$info
|$info
warn|
ERROR|
CASES
grep -q "revert kuvotun" "$work/calls" || fail "default interface"

# A failing or missing helper changes nothing: still exit 0.
chmod 000 "$work/bin/resolvectl"
run root debug --restore wg9
[ "$code" = 0 ] || fail "exit code $code with a broken resolvectl"
grep -q "resolvectl не запустился" "$work/err" || fail "missing resolvectl not logged"

# The real ip in a fresh network namespace: the unreachable halves a crashed engine
# left behind are removed, other routes stay.
cat > "$work/routes.sh" <<'SCRIPT'
set -e
ip link set lo up
ip -6 route add unreachable ::/1
ip -6 route add unreachable 8000::/1
ip -6 route add unreachable 2001:db8::/32
env PATH="$1:/usr/bin:/bin" KUVO_LOG=error "$2" --restore wg9
ip -6 route show type unreachable
SCRIPT
left=$(unshare -m -n -- sh -c 'mount --bind "$1" "$2" && shift 2 && exec sh "$@"' sh \
  "$work/bin/pkill" "$real_pkill" "$work/routes.sh" "$work/bin" "$engine")
[ "$(echo "$left" | awk '{print $2}')" = "2001:db8::/32" ] || fail "unreachable routes left: $left"

exit $status
