#!/usr/bin/env bash
# varo-host beside getent for both address families, run by scripts/netns-run
# (Knot DNS on 127.0.0.1:53 and ::1:53, resolv.conf naming 127.0.0.1): for a
# table of names, the default output is getent ahosts's and -6's is getent
# hosts's; then resolv.conf variants (only ::1, a search line, edns0) and a
# server list whose IPv4 server is dead.
#
#   families_test.sh VARO_HOST
set -uo pipefail
varo_host=${1:?usage: families_test.sh VARO_HOST}
failed=0
work=$(mktemp -d)
cleanup() {
  local i
  for i in $(seq 10); do umount /etc/resolv.conf 2>/dev/null || break; done
  umount /etc/hosts 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Only our own resolver file and an empty hosts file count.
: >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

pass() { echo "pass: $1"; }
fail() { echo "FAIL: $1"; failed=1; }

# same TITLE -- VARO_ARGS... -- GETENT_ARGS...: the two outputs and exit
# statuses (0 or not) agree.
same() {
  local title=$1; shift 2
  local varo_args=() getent_args=()
  while [ "$1" != "--" ]; do varo_args+=("$1"); shift; done
  shift
  getent_args=("$@")
  local mine theirs mine_rc theirs_rc
  mine=$("$varo_host" --no-progress --hosts "" "${varo_args[@]}" 2>/dev/null); mine_rc=$?
  theirs=$(getent "${getent_args[@]}" 2>/dev/null); theirs_rc=$?
  local same_exit=0
  if [ "$mine_rc" = 0 ] && [ "$theirs_rc" = 0 ]; then same_exit=1; fi
  if [ "$mine_rc" != 0 ] && [ "$theirs_rc" != 0 ]; then same_exit=1; fi
  if [ "$mine" = "$theirs" ] && [ "$same_exit" = 1 ]; then
    pass "$title"
  else
    fail "$title"
    echo "  varo-host ${varo_args[*]} (exit $mine_rc):"; printf '%s\n' "$mine" | sed 's/^/    /'
    echo "  getent ${getent_args[*]} (exit $theirs_rc):"; printf '%s\n' "$theirs" | sed 's/^/    /'
  fi
}

# Each variant in a file of its own, bound over the namespace's resolv.conf.
variant=0
use_resolv() {
  variant=$((variant + 1))
  printf '%b' "$1" >"$work/resolv.$variant"
  mount --bind "$work/resolv.$variant" /etc/resolv.conf
}

for name in v6only dual v4only alias many nowhere; do
  fqdn=$name.example.test
  same "$fqdn: both families, as getent ahosts" -- "$fqdn" -- ahosts "$fqdn"
  same "$fqdn: -6, as getent hosts" -- -6 "$fqdn" -- hosts "$fqdn"
done
same "2001:db8::7 in reverse (ip6.arpa)" -- 2001:db8::7 -- hosts 2001:db8::7

use_resolv 'nameserver ::1\n'
same "only an IPv6 server (::1) in resolv.conf" -- dual.example.test -- ahosts dual.example.test
use_resolv 'nameserver 127.0.0.1\nsearch other.test example.test\n'
same "a search line finds www" -- -6 www -- hosts www
same "a search line finds www, both families" -- www -- ahosts www
use_resolv 'nameserver 127.0.0.1\noptions edns0\n'
same "32 addresses with edns0" -- many.example.test -- ahosts many.example.test

out=$("$varo_host" --no-progress --hosts "" --timeout 2 --tries 1 --server 127.0.0.1:1 --server '[::1]:53' -6 dual.example.test 2>&1)
if [ "$out" = "$(printf '2001:db8::7     dual.example.test\n2001:db8::8     dual.example.test')" ]; then
  pass "a dead IPv4 server, then ::1"
else
  fail "a dead IPv4 server, then ::1: '$out'"
fi

exit $failed
