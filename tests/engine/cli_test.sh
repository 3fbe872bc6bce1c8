#!/bin/bash
# kuvoengine's first-argument check and the modes that touch nothing outside.
#   cli_test.sh KUVOENGINE
set -euo pipefail
engine=$(realpath "$1")
work=$(mktemp -d /tmp/kuvo-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# check WHAT EXPECTED_STDOUT EXPECTED_CODE COMMAND...: stdout exactly, exit code, no stderr.
check() {
  local what=$1 want_out=$2 want_code=$3 code
  shift 3
  "$@" > "$work/out" 2> "$work/err" < /dev/null && code=0 || code=$?
  [ "$code" = "$want_code" ] || fail "$what: exit code $code, expected $want_code"
  [ "$(cat "$work/out")" = "$want_out" ] || fail "$what: stdout $(cat "$work/out")"
  [ "$(wc -l < "$work/out")" = 1 ] || fail "$what: not exactly one line"
  [ ! -s "$work/err" ] || fail "$what: stderr $(cat "$work/err")"
}

no_config='{"error":"не задан путь к конфигу","kind":"config","ok":false}'
for level in unset trace DEBUG info error garbage; do
  if [ "$level" = unset ]; then
    check "no argument, KUVO_LOG unset" "$no_config" 2 env -u KUVO_LOG "$engine"
  else
    check "no argument, KUVO_LOG=$level" "$no_config" 2 env KUVO_LOG="$level" "$engine"
  fi
done

survey='{"culprit":null,"error":"WFP есть только в Windows","group":[]}'
check "survey" "$survey" 0 env KUVO_LOG=warn "$engine" --survey
check "survey with more arguments" "$survey" 0 env KUVO_LOG=warn "$engine" --survey --restore x

# Near misses of a mode word are configuration paths: tunnel mode, which reads the
# document first and reports what keeps it from starting.
for word in --Survey --survey=1 --surve --RESTORE --restore=wg9 --seal-log2 --seal -- ""; do
  check "path '$word'" \
    "{\"error\":\"конфиг $word: No such file or directory (os error 2)\",\"kind\":\"config\",\"ok\":false}" \
    1 env KUVO_LOG=warn "$engine" "$word"
done
# A usable document brings the tunnel up: that runs only in the namespace tests
# (tunnel_netns.py), never here.
printf '{"inbounds":[]}' > "$work/no-tun.json"
check "a document without a tunnel" '{"error":"в конфиге нет инбаунда туннеля с адресом","kind":"config","ok":false}' \
  1 env KUVO_LOG=warn "$engine" "$work/no-tun.json"
check "a path that is never echoed" \
  '{"error":"конфиг (это не путь: 12 знаков, показывать не будем): No such file or directory (os error 2)","kind":"config","ok":false}' \
  1 env KUVO_LOG=warn "$engine" '/tmp/{"x":1}'

# A closed standard output costs the line, not the process.
code=0
env KUVO_LOG=warn "$engine" --survey >&- 2> "$work/err" || code=$?
[ "$code" = 0 ] || fail "survey with stdout closed: exit code $code"

exit $status
