#!/usr/bin/env bash
# The terminal backend end to end.
#
#   text_backend.sh CASE PROGRAM NETNS_RUN
#
# Cases that press the button run inside the shared private namespace, where
# the machine's configuration names Knot DNS on 127.0.0.1:
#   three-addresses  www.example.com has three A records: the boxes of the
#                    first passes in order, the addresses in the entry's order
#                    inside the pass that gets the answer, then a pass with no
#                    query left that waits two seconds
#   not-found        the name does not exist: no "DNS response" box at all
#   init-fails       the configuration cannot be read: the "varo_strerror" box,
#                    then the handler returns with the dialog still up
#   interactive      the drawn dialog, the button pressed with a key, each box
#                    acknowledged with Enter
#   close            the dialog closed before the button: no box, exit 0
set -euo pipefail
case_name=$1
program=$2
netns_run=$3
data=$(dirname "$0")/data
out=$(mktemp "${TMPDIR:-/tmp}/varo-pocketpc-text.XXXXXX")
trap 'rm -f "$out"' EXIT

fail() { echo "FAIL ($case_name): $*" >&2; echo "--- output" >&2; cat "$out" >&2; exit 1; }

# Runs the program in the namespace with a clean resolver environment.
in_namespace() { # ZONE_FILE ARGS...
  local zone=$1; shift
  set +e
  env -u LOCALDOMAIN -u RES_OPTIONS -u HOSTALIASES \
    timeout 60 "$netns_run" --zone "example.com=$data/$zone" --hosts "$data/hosts" -- "$@" >"$out"
  status=$?
  set -e
  [ $status -eq 77 ] && { cat "$out"; exit 77; }
  return 0
}

expect_lines() { # FIRST_LINE EXPECTED... : output lines from FIRST_LINE on
  local n=$1; shift
  local want
  for want in "$@"; do
    local got
    got=$(sed -n "${n}p" "$out")
    if [[ $want == '~'* ]]; then
      [[ $got =~ ${want#\~} ]] || fail "line $n: '$got' does not match '${want#\~}'"
    else
      [ "$got" = "$want" ] || fail "line $n: '$got', expected '$want'"
    fi
    n=$((n + 1))
  done
}

case "$case_name" in
three-addresses)
  in_namespace www-three.zone "$program" --script 8
  [ $status -eq 0 ] || fail "exit status $status"
  expect_lines 1 \
    "gesthostbyname | entrer gesthostbyname" \
    '~^select wait \| [0-9]+\.[0-9]{6}$' \
    "response of select | 1" \
    "DNS response | 192.0.2.1" \
    "DNS response | 192.0.2.2" \
    "DNS response | 192.0.2.3" \
    "varo process | Apres varo_process" \
    "select wait | 2.000000" \
    "response of select | 0" \
    "varo process | Apres varo_process"
  [ "$(wc -l <"$out")" -eq 10 ] || fail "more output than the eight boxes"
  ;;
not-found)
  in_namespace www-missing.zone "$program" --script 9
  [ $status -eq 0 ] || fail "exit status $status"
  ! grep -q '^DNS response' "$out" || fail "a DNS response box for a name that does not exist"
  expect_lines 1 "gesthostbyname | entrer gesthostbyname"
  # Four passes of wait, count, "Apres varo_process"; by the last one the
  # lookup has ended and nothing is left to wait for.
  [ "$(grep -c '^select wait | ' "$out")" -eq 4 ] || fail "not four passes"
  [ "$(grep -c '^varo process | Apres varo_process$' "$out")" -eq 4 ] || fail "not four passes"
  expect_lines 11 "select wait | 2.000000" "response of select | 0" "varo process | Apres varo_process"
  ;;
init-fails)
  # A directory where the resolver configuration should be: it opens but
  # cannot be read, so no channel can be made.
  in_namespace www-three.zone sh -c 'mount -t tmpfs none /etc && mkdir /etc/resolv.conf && exec "$0" --script 5' "$program"
  [ $status -eq 0 ] || fail "exit status $status"
  expect_lines 1 "varo_strerror | varo_strerror" "handler returned; dialog still open"
  [ "$(wc -l <"$out")" -eq 2 ] || fail "output after the handler returned"
  ;;
interactive)
  in_namespace www-three.zone sh -c 'printf "a\n\n\n\n\n\n\n\n" | exec "$0" --text' "$program"
  [ $status -eq 0 ] || fail "exit status $status"
  grep -q '^| varoPocketPc  *(ok) |$' "$out" || fail "no caption bar with ok"
  [ "$(grep -c '^| *\[_*\] *|$' "$out")" -eq 2 ] || fail "not two edit boxes"
  grep -q '^| *< Ahost > *|$' "$out" || fail "no Ahost button"
  captions=$(sed -n 's/^  | \(.*[^ ]\) *|$/\1/p' "$out" | paste -sd ',')
  want="gesthostbyname,entrer gesthostbyname,response of select,1,DNS response,192.0.2.1"
  want+=",DNS response,192.0.2.2,DNS response,192.0.2.3,varo process,Apres varo_process"
  want+=",response of select,0,varo process,Apres varo_process"
  [ "$captions" = "$want" ] || fail "boxes '$captions', expected '$want'"
  ;;
close)
  set +e
  printf 'o\n' | timeout 20 "$program" --text >"$out"
  status=$?
  set -e
  [ $status -eq 0 ] || fail "exit status $status"
  grep -q '^| varoPocketPc' "$out" || fail "no dialog drawn"
  ! grep -q '^  | ' "$out" || fail "a message box without a click"
  ;;
*)
  echo "unknown case $case_name" >&2; exit 2 ;;
esac
echo "ok: $case_name"
