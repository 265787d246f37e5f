#!/usr/bin/env bash
# run_example.sh [--fd-limit] PROGRAM NETNS_RUN
#
# Inside a private namespace with Knot DNS on 127.0.0.1:53 (NETNS_RUN is
# scripts/netns-run), opens 2,000 descriptors and then runs PROGRAM over
# 10,000 names of a generated zone, read from its standard input; every
# name must resolve to its own address. With --fd-limit, PROGRAM is driven
# by select and must instead report that its sockets are beyond what select
# can watch. Exit 77 (from NETNS_RUN) when namespaces or knotd are missing.
set -euo pipefail
fd_limit=""
if [ "${1:-}" = "--fd-limit" ]; then fd_limit=1; shift; fi
program=$1
netns_run=$2
names=10000
held=2000

work=$(mktemp -d "${TMPDIR:-/tmp}/varo-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  echo '$ORIGIN example.test.'
  echo '$TTL 300'
  echo '@ SOA ns hostmaster 1 3600 600 86400 300'
  echo '@ NS ns'
  echo 'ns A 127.0.0.1'
  for ((i = 0; i < names; i++)); do echo "n$i A 10.0.$((i / 256)).$((i % 256))"; done
} >"$work/zone"
for ((i = 0; i < names; i++)); do echo "n$i.example.test"; done >"$work/names"
for ((i = 0; i < names; i++)); do echo "n$i.example.test: 10.0.$((i / 256)).$((i % 256))"; done | sort >"$work/expected"
[ -n "$fd_limit" ] && head -3 "$work/names" >"$work/names.short" && mv "$work/names.short" "$work/names"

# The descriptors are held by a small launcher and inherited by the program,
# so its own sockets come above them, past FD_SETSIZE.
hold='import os, resource, sys
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(n)]
for fd in fds: os.set_inheritable(fd, True)
assert min(fds) < 10 and max(fds) >= n
os.execv(sys.argv[2], sys.argv[2:])'
set +e
if [ -n "$fd_limit" ]; then
  # shellcheck disable=SC2046
  "$netns_run" --zone "example.test=$work/zone" -- /usr/bin/python3 -c "$hold" "$held" "$program" 127.0.0.1 53 \
    $(cat "$work/names") >"$work/out" 2>"$work/err"
else
  "$netns_run" --zone "example.test=$work/zone" -- /usr/bin/python3 -c "$hold" "$held" "$program" 127.0.0.1 53 \
    <"$work/names" >"$work/out" 2>"$work/err"
fi
status=$?
set -e
if [ $status -eq 77 ]; then cat "$work/out"; exit 77; fi

if [ -n "$fd_limit" ]; then
  expected_err=$(sed 's/$/: socket number beyond what select can watch/' "$work/names" | sort)
  if [ $status -ne 1 ] || [ "$(sort "$work/err")" != "$expected_err" ]; then
    echo "expected exit 1 and the select limit for each name; got exit $status:" >&2
    head -20 "$work/err" >&2
    exit 1
  fi
  echo "select path: each of $(wc -l <"$work/names") names reported the limit"
  exit 0
fi
if [ $status -ne 0 ]; then
  echo "exit $status; standard error:" >&2
  head -20 "$work/err" >&2
  exit 1
fi
if ! sort "$work/out" | cmp -s - "$work/expected"; then
  echo "answers differ from the zone:" >&2
  sort "$work/out" | diff - "$work/expected" | head -20 >&2
  exit 1
fi
echo "$(basename "$program"): $names names resolved with $held descriptors open"
