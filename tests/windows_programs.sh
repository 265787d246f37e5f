#!/usr/bin/env bash
# varo-host and varoPocketPc as Windows programs, run by scripts/test-windows
# inside its private namespace, where Knot DNS on 127.0.0.1:53 serves
# example.test (tests/default_config_*.zone) and example.com
# (varoPocketPc/tests/data/www-three.zone), and Wine's DNS server list is
# 127.0.0.1.
#
#   VARO_HOST="wine .../varo-host.exe" VARO_POCKETPC="wine .../varoPocketPc.exe" windows_programs.sh
set -uo pipefail
failures=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT

check() { # LABEL EXPECTED_STATUS EXPECTED_OUTPUT (status and output of the last run)
  local label=$1 want_status=$2 want=$3
  if [ "$status" = "$want_status" ] && [ "$(cat "$out")" = "$want" ]; then
    echo "pass: $label"
  else
    echo "FAIL: $label (exit $status, expected $want_status)"
    echo "--- got"; cat "$out"; echo "--- expected"; printf '%s\n' "$want"
    failures=$((failures + 1))
  fi
}

run() { # COMMAND... (standard input as given); output without CR; sets status
  timeout 60 "$@" 2>/dev/null | tr -d '\r' >"$out"
  status=${PIPESTATUS[0]}
}

host=($VARO_HOST)
expected='192.0.2.80      www.example.test
192.0.2.81      multi.example.test
192.0.2.82      multi.example.test
192.0.2.80      www.example.test'

# Standard input from a pipe, a file and a pipe whose writer is slow: the
# reader must not block the channel nor miss the end of the input.
run "${host[@]}" -4 --server 127.0.0.1 --hosts "" < <(printf 'www.example.test\nmulti.example.test\n192.0.2.80\n')
check "varo-host: names from a pipe" 0 "$expected"

names=$(mktemp)
printf 'www.example.test\r\nmulti.example.test\r\n192.0.2.80' >"$names"
run "${host[@]}" -4 --server 127.0.0.1 --hosts "" <"$names"
check "varo-host: names from a file with CRLF lines and no final newline" 0 "$expected"
rm -f "$names"

run "${host[@]}" -4 --server 127.0.0.1 --hosts "" \
  < <(echo www.example.test; sleep 1; echo multi.example.test; sleep 1; echo 192.0.2.80)
check "varo-host: names from a pipe written slowly" 0 "$expected"

run "${host[@]}" -4 --server 127.0.0.1 --hosts "" www.example.test absent.example.test </dev/null
check "varo-host: arguments, one name not found" 1 "192.0.2.80      www.example.test"

# The machine's configuration: the IP Helper's list, here 127.0.0.1.
run "${host[@]}" -4 --hosts "" < <(echo www.example.test)
check "varo-host: the machine's servers through the IP Helper" 0 "192.0.2.80      www.example.test"

# The test application's text backend: the button pressed, the boxes of the
# passes in order, the three addresses of the answer.
pocket=($VARO_POCKETPC)
run "${pocket[@]}" --script 8
lines=$(cat "$out")
if [ "$status" = 0 ] &&
   [ "$(sed -n 1p "$out")" = "gesthostbyname | entrer gesthostbyname" ] &&
   grep -Eq '^select wait \| [0-9]+\.[0-9]{6}$' "$out" &&
   [ "$(grep -c '^DNS response | 192\.0\.2\.[123]$' "$out")" = 3 ] &&
   [ "$(grep '^DNS response' "$out" | tr '\n' ' ')" = "DNS response | 192.0.2.1 DNS response | 192.0.2.2 DNS response | 192.0.2.3 " ] &&
   grep -q '^select wait | 2.000000$' "$out" && grep -q '^response of select | 0$' "$out"; then
  echo "pass: varoPocketPc: text backend resolves www.example.com (three addresses in order)"
else
  echo "FAIL: varoPocketPc text backend (exit $status)"; echo "$lines"
  failures=$((failures + 1))
fi

echo "$failures failed"
[ $failures -eq 0 ]
