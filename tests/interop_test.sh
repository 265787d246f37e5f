#!/usr/bin/env bash
# varo-host end to end against the real DNS servers Debian ships: NSD, BIND
# (named) and Unbound (serving local-data itself, and as a stub resolver in
# front of NSD). Every server and the client run inside one private network
# namespace with only loopback up, so no packet can leave the machine.
#
#   interop_test.sh VARO_HOST
#
# Exits 0 when every check passed against every installed server, 1 on a
# difference, 77 after a "skip:" line when no server is installed or
# namespaces are not available.
set -uo pipefail

varo_host=${1:?usage: interop_test.sh VARO_HOST}
have() { command -v "$1" >/dev/null 2>&1; }

if [ "${VARO_INTEROP_INNER:-}" != 1 ]; then
  have nsd || have named || have unbound || {
    echo "skip: none of nsd, named, unbound is installed (Debian packages nsd, bind9, unbound)"; exit 77; }
  unshare -rn true 2>/dev/null || { echo "skip: unshare -rn (network namespaces) is not available"; exit 77; }
  VARO_INTEROP_INNER=1 exec unshare -rn "$0" "$@"
fi

ip link set lo up || { echo "skip: cannot bring up loopback in the namespace"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/varo-interop.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$dir"' EXIT
port=53000  # private namespace: nothing else listens here

# --- zones -------------------------------------------------------------------
# One record per line with absolute owner names, so the same lines are a zone
# file body and Unbound local-data.
zone_names=(example.test 2.0.192.in-addr.arpa b)
records() {
  case $1 in
  example.test)
    cat <<'EOF'
example.test. 60 IN SOA ns.example.test. hostmaster.example.test. 1 3600 600 86400 60
example.test. 60 IN NS ns.example.test.
ns.example.test. 60 IN A 127.0.0.1
one.example.test. 60 IN A 192.0.2.1
six.example.test. 60 IN AAAA 2001:db8::61
dual.example.test. 60 IN A 192.0.2.62
dual.example.test. 60 IN AAAA 2001:db8::62
multi.example.test. 60 IN A 192.0.2.10
multi.example.test. 60 IN A 192.0.2.11
multi.example.test. 60 IN A 192.0.2.12
alias.example.test. 60 IN CNAME alias2.example.test.
alias2.example.test. 60 IN CNAME multi.example.test.
txtonly.example.test. 60 IN TXT "only text"
mixed.example.test. 60 IN A 192.0.2.30
esc\.dot.example.test. 60 IN A 192.0.2.20
sp\032ace.example.test. 60 IN A 192.0.2.21
a.b.example.test. 60 IN A 192.0.2.40
*.wild.example.test. 60 IN A 192.0.2.41
one.sub.example.test. 60 IN A 192.0.2.50
dn.example.test. 60 IN DNAME sub.example.test.
outside.example.test. 60 IN CNAME elsewhere.invalid.
EOF
    printf '%s.example.test. 60 IN A 192.0.2.51\n' "$(printf 'l%.0s' $(seq 63))"
    for i in $(seq 1 45); do echo "big.example.test. 60 IN A 198.51.100.$i"; done
    for i in $(seq 0 2999); do echo "n$i.example.test. 60 IN A 10.0.$((i / 250)).$((i % 250 + 1))"; done
    ;;
  2.0.192.in-addr.arpa)
    cat <<'EOF'
2.0.192.in-addr.arpa. 60 IN SOA ns.example.test. hostmaster.example.test. 1 3600 600 86400 60
2.0.192.in-addr.arpa. 60 IN NS ns.example.test.
1.2.0.192.in-addr.arpa. 60 IN PTR one.example.test.
10.2.0.192.in-addr.arpa. 60 IN PTR multi.example.test.
20.2.0.192.in-addr.arpa. 60 IN CNAME 20.16/28.2.0.192.in-addr.arpa.
20.16/28.2.0.192.in-addr.arpa. 60 IN PTR classless.example.test.
EOF
    ;;
  b)
    cat <<'EOF'
b. 60 IN SOA ns.example.test. hostmaster.example.test. 1 3600 600 86400 60
b. 60 IN NS ns.example.test.
a.b. 60 IN A 192.0.2.99
EOF
    ;;
  esac
}
for z in "${zone_names[@]}"; do records "$z" >"$dir/$z.zone"; done

# --- servers -----------------------------------------------------------------
# Each start_* writes its configuration, starts the server in the background
# (server_pid) and returns; wait_ready polls it, bounded.
start_nsd() {
  {
    echo "server:"
    echo "  ip-address: 127.0.0.1@$port"
    echo "  do-ip6: no"
    echo "  username: \"\""
    echo "  chroot: \"\""
    echo "  zonesdir: \"$dir\""
    echo "  database: \"\""
    echo "  pidfile: \"$dir/nsd.pid\""
    echo "  xfrdfile: \"$dir/xfrd.state\""
    echo "  zonelistfile: \"$dir/zone.list\""
    echo "  server-count: 1"
    # Rate limiting is for servers facing the Internet: here one client's
    # bursts would have answers dropped and cut on purpose.
    echo "  rrl-ratelimit: 0"
    echo "  rrl-whitelist-ratelimit: 0"
    echo "  verbosity: 1"
    echo "remote-control:"
    echo "  control-enable: no"
    for z in "${zone_names[@]}"; do
      echo "zone:"
      echo "  name: \"$z\""
      echo "  zonefile: \"$dir/$z.zone\""
    done
  } >"$dir/nsd.conf"
  nsd -d -c "$dir/nsd.conf" >"$dir/server.log" 2>&1 &
  server_pid=$!
}

start_named() {
  {
    echo "options {"
    echo "  directory \"$dir\";"
    echo "  listen-on port $port { 127.0.0.1; };"
    echo "  listen-on-v6 { none; };"
    echo "  recursion no;"
    echo "  check-names master ignore;"
    # Bursts of 1000 queries: more room than the default socket buffer.
    echo "  udp-receive-buffer 4194304;"
    echo "  dnssec-validation no;"
    echo "  pid-file \"$dir/named.pid\";"
    echo "  session-keyfile \"$dir/session.key\";"
    echo "  managed-keys-directory \"$dir\";"
    echo "};"
    echo "controls { };"
    for z in "${zone_names[@]}"; do
      echo "zone \"$z\" { type master; file \"$dir/$z.zone\"; };"
    done
  } >"$dir/named.conf"
  named -g -n 2 -c "$dir/named.conf" >"$dir/server.log" 2>&1 &
  server_pid=$!
}

unbound_common() {
  echo "server:"
  echo "  interface: 127.0.0.1@$1"
  echo "  do-ip6: no"
  echo "  username: \"\""
  echo "  chroot: \"\""
  echo "  directory: \"$dir\""
  echo "  pidfile: \"$dir/unbound.pid\""
  echo "  use-syslog: no"
  echo "  logfile: \"\""
  echo "  verbosity: 1"
  echo "  num-threads: 1"
  echo "  so-rcvbuf: 4m"
  echo "  module-config: \"iterator\""
  echo "  access-control: 127.0.0.0/8 allow"
  # Nothing but what is served here: the root (and so the root hints) is refused.
  echo "  local-zone: \".\" refuse"
}

# Unbound answering from local-data.
start_unbound_local() {
  {
    unbound_common "$port"
    for z in "${zone_names[@]}"; do
      echo "  local-zone: \"$z.\" static"
      records "$z" | grep -v ' SOA \| NS ' | sed "s/.*/  local-data: '&'/"
    done
    echo "remote-control:"
    echo "  control-enable: no"
  } >"$dir/unbound.conf"
  unbound -d -c "$dir/unbound.conf" >"$dir/server.log" 2>&1 &
  server_pid=$!
}

# Unbound resolving through NSD on the next port, as a stub for each zone.
nsd_pid=""
start_unbound_stub() {
  local client_port=$port
  port=$((port + 1)); start_nsd; nsd_pid=$server_pid
  wait_ready || return 1
  local nsd_port=$port
  port=$client_port
  {
    unbound_common "$port"
    echo "  do-not-query-localhost: no"
    for z in "${zone_names[@]}"; do
      echo "  local-zone: \"$z.\" transparent"
      echo "  domain-insecure: \"$z.\""
    done
    for z in "${zone_names[@]}"; do
      echo "stub-zone:"
      echo "  name: \"$z.\""
      echo "  stub-addr: 127.0.0.1@$nsd_port"
    done
    echo "remote-control:"
    echo "  control-enable: no"
  } >"$dir/unbound.conf"
  unbound -d -c "$dir/unbound.conf" >"$dir/unbound-stub.log" 2>&1 &
  server_pid=$!
}

wait_ready() {
  local i
  for i in $(seq 100); do
    "$varo_host" -4 --server "127.0.0.1:$port" --hosts "" --timeout 1 --tries 1 --no-progress \
      one.example.test >/dev/null 2>&1 && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server on port $port did not come up:"; cat "$dir/server.log"
  return 1
}

# --- checks ------------------------------------------------------------------
failures=0
checks=0
current=""

# run NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR VARO_HOST_ARGS...
# Output lines are compared sorted: the order of addresses within an answer
# is the server's choice (BIND rotates them). No check expects a time-out, so
# the tries are many: a datagram a starved server dropped is asked again.
run() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4; shift 4
  checks=$((checks + 1))
  local out err status
  out=$("$varo_host" -4 --server "127.0.0.1:$port" --hosts "" --timeout 2 --tries 4 --no-progress "$@" \
        2>"$dir/stderr" | LC_ALL=C sort)
  status=${PIPESTATUS[0]}
  err=$(cat "$dir/stderr")
  want_out=$(printf '%s' "$want_out" | LC_ALL=C sort)
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    failures=$((failures + 1))
    echo "FAIL [$current] $name: varo-host $*"
    echo "  status $status, expected $want_status"
    [ "$out" != "$want_out" ] && diff <(printf '%s\n' "$want_out") <(printf '%s\n' "$out") | sed 's/^/  /' | head -20
    [ "$err" != "$want_err" ] && diff <(printf '%s\n' "$want_err") <(printf '%s\n' "$err") | sed 's/^/  /' | head -20
  fi
}

# run_family FAMILY_OPTION NAME EXPECTED_STATUS EXPECTED_STDOUT ARGS...: as
# run, with -6 or with both families (an empty option: getent ahosts lines).
run_family() {
  local option=$1 name=$2 want_status=$3 want_out=$4; shift 4
  checks=$((checks + 1))
  local out status
  out=$("$varo_host" $option --server "127.0.0.1:$port" --hosts "" --timeout 2 --tries 4 --no-progress "$@" \
        2>"$dir/stderr")
  status=$?
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ]; then
    failures=$((failures + 1))
    echo "FAIL [$current] $name: varo-host $option $*"
    echo "  status $status, expected $want_status"
    diff <(printf '%s\n' "$want_out") <(printf '%s\n' "$out") | sed 's/^/  /' | head -20
  fi
}

# ahosts ADDRESS CANONICAL-OR-EMPTY: the three lines getent ahosts prints.
ahosts() { printf '%-15s %-6s %s\n%-15s %-6s \n%-15s %-6s \n' "$1" STREAM "$2" "$1" DGRAM "$1" RAW; }

# The server itself: over UDP without EDNS the 45-address answer must come
# back truncated (TC) and over TCP whole, else the TCP fallback goes untested.
check_truncation() {
  checks=$((checks + 1))
  local verdict
  verdict=$(/usr/bin/python3 - "$port" <<'EOF'
import socket, struct, sys
port = int(sys.argv[1])
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
for label in b"big.example.test".split(b"."):
    q += bytes([len(label)]) + label
q += b"\0" + struct.pack(">HH", 1, 1)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(2)
u.sendto(q, ("127.0.0.1", port))
r = u.recv(65535)
tc = bool(struct.unpack(">H", r[2:4])[0] & 0x0200)
t = socket.create_connection(("127.0.0.1", port), timeout=2)
t.sendall(struct.pack(">H", len(q)) + q)
data = b""
while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
    chunk = t.recv(65535)
    if not chunk:
        break
    data += chunk
ancount = struct.unpack(">H", data[8:10])[0]
print("ok" if tc and ancount == 45 else "udp tc=%s udp size=%d tcp answers=%d" % (tc, len(r), ancount))
EOF
)
  if [ "$verdict" != ok ]; then
    failures=$((failures + 1))
    echo "FAIL [$current] server truncation: $verdict"
  fi
}

line() { printf '%-15s %s\n' "$1" "$2"; }

run_checks() {
  local big="" bulk_in bulk_out i
  for i in $(seq 1 45); do big+=$(line "198.51.100.$i" big.example.test)$'\n'; done
  big=${big%$'\n'}
  multi=$(line 192.0.2.10 multi.example.test; line 192.0.2.11 multi.example.test; line 192.0.2.12 multi.example.test)

  run "one address" 0 "$(line 192.0.2.1 one.example.test)" "" one.example.test
  run_family -6 "AAAA only" 0 "$(line 2001:db8::61 six.example.test)" six.example.test
  run_family -6 "dual-stack: the IPv6 address" 0 "$(line 2001:db8::62 dual.example.test)" dual.example.test
  run_family -6 "no AAAA: the IPv4 address, as getent hosts" 0 "$(line 192.0.2.1 one.example.test)" one.example.test
  run_family "" "dual-stack, both families" 0 "$(ahosts 2001:db8::62 dual.example.test; ahosts 192.0.2.62 "")" \
    dual.example.test
  run "several addresses" 0 "$multi" "" multi.example.test
  run "absolute name" 0 "$multi" "" multi.example.test.
  # Unbound's local-data gives the first CNAME alone, without chasing it; a
  # stub does not chase it either, so that answer has no address.
  local chain chain_status=0 chain_err="" search_chain_err=""
  chain=$(for a in 10 11 12; do line 192.0.2.$a "multi.example.test alias.example.test alias2.example.test"; done)
  if [ "$server_kind" = local-data ]; then
    chain="" chain_status=1
    chain_err="varo-host: alias.example.test: no address or record of the asked type"
    search_chain_err="varo-host: alias: no address or record of the asked type"
  fi
  run "CNAME chain" "$chain_status" "$chain" "$chain_err" alias.example.test
  run "NXDOMAIN" 1 "" "varo-host: missing.example.test: name not found" missing.example.test
  # An empty answer sends a host lookup on to the next source; none has it.
  run "NODATA" 1 "" "varo-host: txtonly.example.test: name not found" txtonly.example.test
  run "NODATA, DNS only" 1 "" "varo-host: txtonly.example.test: name not found" --lookups b txtonly.example.test
  run "NXDOMAIN in reverse" 1 "" "varo-host: 192.0.2.77: name not found" 192.0.2.77
  run "truncated over UDP, whole over TCP" 0 "$big" "" big.example.test
  check_truncation
  run "--tcp" 0 "$big" "" --tcp big.example.test
  run "--tcp several" 0 "$(line 192.0.2.1 one.example.test; echo "$multi")" "" --tcp one.example.test multi.example.test
  run "PTR" 0 "$(line 192.0.2.1 one.example.test; line 192.0.2.10 multi.example.test)" "" 192.0.2.1 192.0.2.10
  run "--keep-sockets" 0 "$(line 192.0.2.1 one.example.test; echo "$multi"; line 192.0.2.1 one.example.test)" "" \
    --keep-sockets one.example.test multi.example.test 192.0.2.1
  run "PTR over TCP" 0 "$(line 192.0.2.1 one.example.test)" "" --tcp 192.0.2.1
  run "mixed case" 0 "$(line 192.0.2.30 MiXeD.ExAmPlE.TeSt)" "" MiXeD.ExAmPlE.TeSt
  run "mixed case over TCP" 0 "$(line 192.0.2.30 MIXED.example.TEST)" "" --tcp MIXED.example.TEST
  run "escaped dot" 0 "$(line 192.0.2.20 'esc\.dot.example.test')" "" 'esc\.dot.example.test'
  # A space is sent as is; a backslash before a digit is that digit (no
  # numeric escapes), so sp\032ace is another name.
  # varo-host prints a space in a name as \032 (fields stay apart); JSON has it as is.
  run "space in a label" 0 "$(line 192.0.2.21 'sp\032ace.example.test')" "" 'sp ace.example.test'
  run "space in a label, JSON" 0 '{"query":"sp ace.example.test","status":"VARO_OK","name":"sp ace.example.test","aliases":[],"addresses":["192.0.2.21"]}' "" \
    --json 'sp ace.example.test'
  run "no numeric escapes" 1 "" 'varo-host: sp\032ace.example.test: name not found' 'sp\032ace.example.test'
  run "search domain" 0 "$multi" "" --domain example.test multi
  run "search domain, CNAME" "$chain_status" "$chain" "$search_chain_err" --domain example.test alias
  # Not found under the domain; the bare name lies outside every zone the
  # server serves, and it refuses it: a refusal is no "not found".
  run "search domain exhausted" 1 "" "varo-host: nowhere: server refused the query" --domain example.test nowhere
  run "ndots 1: as is first" 0 "$(line 192.0.2.99 a.b)" "" --domain example.test a.b
  run "ndots 2: search first" 0 "$(line 192.0.2.40 a.b.example.test)" "" --domain example.test --ndots 2 a.b
  run "ndots 2: absolute name skips the search" 0 "$(line 192.0.2.99 a.b)" "" --domain example.test --ndots 2 a.b.

  local label63
  label63=$(printf 'l%.0s' $(seq 63))
  run "63-byte label" 0 "$(line 192.0.2.51 "$label63.example.test")" "" "$label63.example.test"
  # A 64-byte label cannot be sent, and the hosts file lacks it: the name is malformed.
  run "64-byte label" 1 "" "varo-host: ${label63}l.example.test: malformed domain name" "${label63}l.example.test"
  # A CNAME out of the zone: an authoritative server gives it alone (no
  # address: no data); Unbound, a stub for the zone only, cannot follow it
  # into "invalid" and reports a server failure.
  if [ "$server_kind" = authoritative ]; then
    run "CNAME out of the zone" 1 "" "varo-host: outside.example.test: no address or record of the asked type" outside.example.test
  elif [ "$server_kind" = stub ]; then
    run "CNAME out of the zone" 1 "" "varo-host: outside.example.test: server failure" outside.example.test
  fi
  # Served from zone files only (Unbound's local-data has no wildcards or
  # DNAME and does not follow a CNAME).
  if [ "$server_kind" != local-data ]; then
    run "wildcard" 0 "$(line 192.0.2.41 x.wild.example.test)" "" x.wild.example.test
    run "DNAME (synthesized CNAME)" 0 "$(line 192.0.2.50 "one.sub.example.test one.dn.example.test")" "" one.dn.example.test
    run "PTR through a classless CNAME" 0 "$(line 192.0.2.20 classless.example.test)" "" 192.0.2.20
  fi

  bulk_in=$(for i in $(seq 0 2999); do echo "n$i.example.test"; done)
  bulk_out=$(for i in $(seq 0 2999); do line "10.0.$((i / 250)).$((i % 250 + 1))" "n$i.example.test"; done)
  checks=$((checks + 1))
  local got
  # A burst of 1000 queries can overflow the server's socket buffer (they ask
  # for more, the system may cap it): lost queries are retried, so give them
  # room to be.
  got=$(printf '%s\n' "$bulk_in" | "$varo_host" -4 --server "127.0.0.1:$port" --hosts "" --timeout 1 --tries 5 \
        --no-progress --concurrency 1000 2>"$dir/stderr")
  if [ "$got" != "$bulk_out" ]; then
    failures=$((failures + 1))
    echo "FAIL [$current] 3000 names, --concurrency 1000 (in input order):"
    diff <(printf '%s\n' "$bulk_out") <(printf '%s\n' "$got") | head -10 | sed 's/^/  /'
    head -5 "$dir/stderr" | sed 's/^/  /'
  fi
  # Through the search list under load: each short name is first not found
  # under b, then found under example.test.
  checks=$((checks + 1))
  got=$(printf '%s\n' "$bulk_in" | sed 's/\.example\.test$//' | head -2000 | "$varo_host" -4 --server "127.0.0.1:$port" \
        --hosts "" --timeout 1 --tries 5 --no-progress --concurrency 1000 --domain b --domain example.test 2>"$dir/stderr")
  if [ "$got" != "$(printf '%s\n' "$bulk_out" | head -2000)" ]; then
    failures=$((failures + 1))
    echo "FAIL [$current] 2000 short names through two search domains, --concurrency 1000:"
    diff <(printf '%s\n' "$bulk_out" | head -2000) <(printf '%s\n' "$got") | head -10 | sed 's/^/  /'
    head -5 "$dir/stderr" | sed 's/^/  /'
  fi
  # The same over TCP: many queries in flight on one connection.
  checks=$((checks + 1))
  got=$(printf '%s\n' "$bulk_in" | "$varo_host" -4 --server "127.0.0.1:$port" --hosts "" --timeout 2 --tries 3 \
        --no-progress --concurrency 1000 --tcp 2>"$dir/stderr")
  if [ "$got" != "$bulk_out" ]; then
    failures=$((failures + 1))
    echo "FAIL [$current] 3000 names, --concurrency 1000 --tcp (in input order):"
    diff <(printf '%s\n' "$bulk_out") <(printf '%s\n' "$got") | head -10 | sed 's/^/  /'
    head -5 "$dir/stderr" | sed 's/^/  /'
  fi
}

servers_run=0
server_kind=authoritative
try_server() {
  local label=$1 start=$2
  current=$label
  if [ -n "${VARO_INTEROP_ONLY:-}" ] && [[ "$label" != *"$VARO_INTEROP_ONLY"* ]]; then return; fi
  if "$start" && wait_ready; then
    servers_run=$((servers_run + 1))
    local before=$failures
    # VARO_INTEROP_EXEC: a command to run against the server instead (debugging).
    if [ -n "${VARO_INTEROP_EXEC:-}" ]; then PORT=$port DIR=$dir bash -c "$VARO_INTEROP_EXEC"; else run_checks; fi
    echo "$label: $((failures - before)) failures"
  else
    failures=$((failures + 1))
    echo "FAIL [$label] did not start"
  fi
  stop_server
  if [ -n "$nsd_pid" ]; then kill "$nsd_pid" 2>/dev/null; wait "$nsd_pid" 2>/dev/null; nsd_pid=""; fi
  port=$((port + 10))
}

have nsd && try_server "nsd $(nsd -v 2>&1 | sed -n 's/^NSD version //p')" start_nsd
have named && try_server "$(named -v | cut -d' ' -f1-2)" start_named
if have unbound; then
  server_kind=local-data
  try_server "unbound $(unbound -V | sed -n 's/^Version //p') local-data" start_unbound_local
  server_kind=stub
  have nsd && try_server "unbound $(unbound -V | sed -n 's/^Version //p') stub to nsd" start_unbound_stub
fi

echo "$checks checks against $servers_run servers, $failures failures"
[ "$failures" = 0 ]
