#!/usr/bin/env bash
# The demo's main job, run by scripts/demo through scripts/netns-run: inside a
# private namespace whose /etc/resolv.conf names Knot DNS on 127.0.0.1 and
# whose /etc/hosts is demo/hosts, varo-host resolves sample names with the
# machine's default configuration (no --server).
#
#   inside.sh VARO_HOST
set -uo pipefail
tool=$1
failed=0

echo "/etc/resolv.conf in the namespace: $(grep -v '^#' /etc/resolv.conf | tr '\n' ' ')"
echo "/etc/hosts in the namespace:       $(grep -v '^#' /etc/hosts | grep -v localhost | tr '\n' ' ')"

# check TITLE EXIT PATTERN LINES -- ARGS...: runs varo-host, shows what comes
# back (at most 6 lines of it), and checks the exit status, a line matching
# PATTERN (a grep -E expression over standard output and error) and the
# number of lines on standard output.
check() {
  local title=$1 want_exit=$2 pattern=$3 want_lines=$4
  shift 5
  echo
  echo "== $title"
  echo "\$ varo-host -4 $*"
  local out err rc
  out=$(mktemp) err=$(mktemp)
  "$tool" -4 --no-progress "$@" >"$out" 2>"$err"
  rc=$?
  head -n 6 "$out"
  local lines
  lines=$(wc -l <"$out")
  [ "$lines" -gt 6 ] && echo "... ($lines lines in all)"
  cat "$err"
  echo "(exit status $rc)"
  if [ "$rc" != "$want_exit" ] || ! grep -Eq -- "$pattern" "$out" "$err" || [ "$lines" != "$want_lines" ]; then
    echo "!! expected exit status $want_exit, a line matching '$pattern' and $want_lines lines of output"
    failed=1
  fi
  rm -f "$out" "$err"
}

check "several addresses" 0 '^192\.0\.2\.12 +www\.example\.test$' 3 -- www.example.test
check "an alias (CNAME): the canonical name, then the alias" 0 \
  '^192\.0\.2\.10 +www\.example\.test web\.example\.test$' 3 -- web.example.test
check "32 addresses: truncated over UDP, answered again over TCP" 0 '^198\.51\.100\.32 +big\.example\.test$' 32 \
  -- big.example.test
check "reverse lookup of an address (PTR)" 0 '^192\.0\.2\.10 +www\.example\.test$' 1 -- 192.0.2.10
check "a name only the hosts file knows" 0 '^192\.0\.2\.99 +printer\.office\.test printer$' 1 -- printer.office.test
check "a name that does not exist: a message on standard error, exit status 1" 1 \
  '^varo-host: missing\.example\.test: ' 0 -- missing.example.test
check "all at once, in flight together, printed in input order, as JSON" 1 \
  '^\{"query":"192\.0\.2\.10","status":"VARO_OK","name":"www\.example\.test"' 6 \
  -- --json www.example.test web.example.test big.example.test 192.0.2.10 printer.office.test missing.example.test

echo
if [ $failed -eq 0 ]; then
  echo "every lookup came back as expected"
else
  echo "some lookups did not come back as expected"
fi
exit $failed
