#!/usr/bin/env bash
# varo-host beside glibc's getent where their answers meet, run by
# scripts/netns-run (Knot DNS on 127.0.0.1:53 serving tests/parity.zone and
# its reverse zone, tests/parity_hosts bound over /etc/hosts): a name on
# several hosts-file lines, a line in short form, localhost for IPv4 alone,
# the numeric forms
# inet_aton reads, scoped IPv6 literals, reverse lookups of IPv4-mapped
# addresses, names from the zone, and the order on a machine whose only
# routes are IPv4's.
#
#   parity_test.sh VARO_HOST
set -uo pipefail
varo_host=${1:?usage: parity_test.sh VARO_HOST}
failed=0

# getent asks with AI_ADDRCONFIG, which takes a family as configured only
# with an address other than loopback's: one of each, on lo, so both count.
ip addr add 127.0.0.2/8 dev lo
ip -6 addr add 2001:db8::99/128 dev lo

pass() { echo "pass: $1"; }
fail() { echo "FAIL: $1"; failed=1; }

# The hosts file first, as nsswitch.conf's "hosts: files dns" has it.
mine() { "$varo_host" --no-progress --lookups fb "$@" 2>/dev/null; }

# compare TITLE MINE_RC THEIRS_RC MINE THEIRS: the outputs and whether each
# succeeded agree.
compare() {
  local title=$1 mine_rc=$2 theirs_rc=$3 mine_out=$4 theirs_out=$5
  local mine_ok=0 theirs_ok=0
  [ "$mine_rc" = 0 ] && mine_ok=1
  [ "$theirs_rc" = 0 ] && theirs_ok=1
  if [ "$mine_out" = "$theirs_out" ] && [ "$mine_ok" = "$theirs_ok" ]; then
    pass "$title"
  else
    fail "$title"
    echo "  varo-host (exit $mine_rc):"; printf '%s\n' "$mine_out" | sed 's/^/    /'
    echo "  getent (exit $theirs_rc):"; printf '%s\n' "$theirs_out" | sed 's/^/    /'
  fi
}

# same TITLE VARO_ARGS -- GETENT_ARGS: whole outputs.
same() {
  local title=$1; shift
  local varo_args=()
  while [ "$1" != "--" ]; do varo_args+=("$1"); shift; done
  shift
  local m t m_rc t_rc
  m=$(mine "${varo_args[@]}"); m_rc=$?
  t=$(getent "$@" 2>/dev/null); t_rc=$?
  compare "$title" "$m_rc" "$t_rc" "$m" "$t"
}

# same_v4 TITLE NAME: varo-host -4's addresses, one a line, are getent
# ahostsv4's (one per STREAM line), in order, repeats included.
same_v4() {
  local m t m_rc t_rc
  m=$(mine -4 "$2"); m_rc=$?
  t=$(getent ahostsv4 "$2" 2>/dev/null); t_rc=$?
  compare "$1" "$m_rc" "$t_rc" "$(awk '{print $1}' <<<"$m")" "$(awk '$2 == "STREAM" {print $1}' <<<"$t")"
}

same "a name on three hosts lines, both families" twice -- ahosts twice
same "a name on three lines, IPv4 lines merged (-6 falls back)" -6 pair -- hosts pair
same_v4 "a name on two IPv4 lines" twice
same_v4 "localhost for IPv4 alone: its ::1 line too" localhost
same_v4 "ip6-localhost for IPv4 alone" ip6-localhost
same "localhost, both families" localhost -- ahosts localhost
same "a hosts line whose address is in short form is no line" short -- ahosts short
same "the first line naming a name gives its canonical name" both -- ahosts both
for form in 0x7f.1 4294967295 127.1 0177.0.0.1 0x7F.0.0.0x1; do
  same "inet_aton form $form" "$form" -- ahosts "$form"
  same_v4 "inet_aton form $form, IPv4 alone" "$form"
done
same "digits and dots that make no address" 1.2.3.4.5 -- ahosts 1.2.3.4.5
same "a scoped literal by interface name" 'fe80::1%lo' -- ahosts 'fe80::1%lo'
same "a scoped literal by number" 'fe80::1%1' -- ahosts 'fe80::1%1'
same "a zone naming no interface" 'fe80::1%no-such-if0' -- ahosts 'fe80::1%no-such-if0'
same "an IPv4-mapped address in reverse" ::ffff:192.0.2.1 -- hosts ::ffff:192.0.2.1
same "an IPv4-compatible address in reverse" ::192.0.2.7 -- hosts ::192.0.2.7
same "an IPv4 address in reverse" 192.0.2.7 -- hosts 192.0.2.7
same "a zone name, both families" dual.example.test -- ahosts dual.example.test
same "a zone name, -6" -6 dual.example.test -- hosts dual.example.test
same "a zone name with IPv4 only, -6 falls back" -6 v4only.example.test -- hosts v4only.example.test
same "a CNAME, both families" alias.example.test -- ahosts alias.example.test
same "a name nowhere" nowhere.example.test -- ahosts nowhere.example.test

# IPv4 routes only (a default route over lo; no packet is sent to it):
# the reachable family first.
ip route add default dev lo
same "IPv4 routes only: IPv4 first" dual.example.test -- ahosts dual.example.test
ip route del default dev lo
ip -6 route add default dev lo
same "IPv6 routes only: IPv6 first" dual.example.test -- ahosts dual.example.test
ip -6 route del default dev lo

# The configuration's options are the channel's unless --keep-sockets sets
# the flags explicitly: with use-vc, queries go over TCP, then not.
printf 'nameserver 127.0.0.1\noptions use-vc\n' >"$NETNS_RESOLV_CONF"
transports() { "$varo_host" --no-progress --lookups b --stats "$@" dual.example.test 2>&1 >/dev/null |
                 grep -E '^(udp|tcp) queries'; }
out=$(transports)
if [ "$out" = "$(printf 'udp queries 0\ntcp queries 2')" ]; then pass "options use-vc: over TCP"; else
  fail "options use-vc: over TCP: '$out'"; fi
out=$(transports --keep-sockets)
if [ "$out" = "$(printf 'udp queries 2\ntcp queries 0')" ]; then pass "--keep-sockets replaces the options' flags"; else
  fail "--keep-sockets replaces the options' flags: '$out'"; fi
printf 'nameserver 127.0.0.1\n' >"$NETNS_RESOLV_CONF"

exit $failed
