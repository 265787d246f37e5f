#!/usr/bin/env bash
# The desktop window under Xvfb: the dialog appears with its button, laid out
# from its dialog units; a click brings the owned "gesthostbyname" box, whose
# OK lets the loop go on to the "response of select" box. Screenshots land in
# OUTDIR. Run inside a private namespace: the click starts a lookup with the
# machine's own configuration.
#
#   fltk_dialog.sh PROGRAM OUTDIR
set -euo pipefail
program=$1
out=$2
mkdir -p "$out"

for tool in Xvfb xdpyinfo xdotool xwd xprop convert identify timeout; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done

# Servers started at the same time in other namespaces (parallel runs of
# this test) all take display 0: the abstract socket is per network
# namespace, but the socket file and the compiled keymap
# (/var/lib/xkb/server-0.xkm) are shared, and one server's keymap overwrites
# another's ("XKB: Failed to compile keymap"). Both directories are made
# private to this mount namespace, which must therefore not be the machine's.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt 2>/dev/null)" ]; then
  echo "skip: not in a private mount namespace (run through scripts/netns-run)"; exit 77
fi
[ -d /tmp/.X11-unix ] || { mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix; }
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
if [ -d /var/lib/xkb ]; then mount -t tmpfs tmpfs /var/lib/xkb; fi

# Every X client call is bounded: a wedged server fails the test with its
# log instead of hanging it.
for tool in xdpyinfo xdotool xwd xprop; do
  eval "$tool() { timeout 20 $(command -v $tool) \"\$@\"; }"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/varo-pocketpc-x.XXXXXX")
xvfb_pid=""
app_pid=""
cleanup() {
  local status=$?
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# On failure the Xvfb log, the program's trace and output are printed and
# kept in OUTDIR/failure/, since the work folder goes with the test.
fail() {
  echo "FAIL: $*" >&2
  mkdir -p "$out/failure"
  local f
  for f in xvfb.log trace stdout; do
    [ -e "$work/$f" ] || continue
    cp "$work/$f" "$out/failure/$f"
    echo "--- $f" >&2
    cat "$work/$f" >&2
  done
  echo "--- kept in $out/failure/" >&2
  exit 1
}

# Each step's time since the start, in the test's log, so that a slow run
# shows where it waited. ImageMagick on one thread: its threads spin on a
# loaded machine.
t0=$(( $(date +%s%N) / 1000000 ))
mark() { echo "[$(( $(date +%s%N) / 1000000 - t0 )) ms] $*"; }
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# Polls COMMAND every 0.1 s for at most SECONDS of the clock (not a count
# of polls: one poll of a busy X server can take seconds); fails at once when
# Xvfb or the program has ended.
wait_for() {
  local seconds=$1; shift
  local end=$((SECONDS + seconds))
  while :; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -lt "$end" ] || return 1
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb ended"
    if [ -n "$app_pid" ]; then kill -0 "$app_pid" 2>/dev/null || fail "the program ended"; fi
    sleep 0.1
  done
}

# Xvfb picks a free display itself and writes its number once it accepts
# connections. -noreset: a client leaving last must not reset the server
# under the next one. A first start on a cold machine (fonts, keymap) under
# a full parallel run can take many seconds, hence the generous bounds.
rm -f "$out/failure/"*
Xvfb -displayfd 3 -noreset -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 60 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
wait_for 30 xdpyinfo || fail "Xvfb wrote display $DISPLAY but does not answer"
mark "Xvfb on $DISPLAY"

VARO_POCKETPC_TRACE=1 "$program" 2>"$work/trace" >"$work/stdout" &
app_pid=$!

# Captured first: under pipefail, head leaving early would fail the search.
find_window() { local ids; ids=$(xdotool search --name "^$1\$") || return 1; [ -n "$ids" ] && printf '%s\n' "${ids%%$'\n'*}"; }
wait_for 60 find_window varoPocketPc || fail "no window varoPocketPc"
mark "window mapped"
wait_for 30 grep -q '^shown | ' "$work/trace" || fail "the dialog was not shown"
dialog=$(find_window varoPocketPc)

# Layout: every control where its dialog units put it, under the caption bar.
read -r bx by < <(sed -n 's/^base units | //p' "$work/trace")
read -r _ top _ _ < <(sed -n 's/^client | //p' "$work/trace")
check_control() { # id du_x du_y du_w du_h
  local want
  want=$(awk -v bx="$bx" -v by="$by" -v top="$top" -v x="$2" -v y="$3" -v w="$4" -v h="$5" 'BEGIN {
    printf "%d %d %d %d", int((x*bx*2+4)/8), top+int((y*by*2+8)/16), int((w*bx*2+4)/8), int((h*by*2+8)/16) }')
  local got
  got=$(sed -n "s/^control | $1 | //p" "$work/trace")
  [ "$got" = "$want" ] || fail "control $1 at $got, dialog units give $want"
}
check_control 1000 18 7 85 14
check_control 1001 18 31 83 15
check_control 1002 38 54 37 16
read -r win_w win_h < <(sed -n 's/^window | //p' "$work/trace")
want_w=$(( (123 * bx * 2 + 4) / 8 ))
want_h=$(( top + (94 * by * 2 + 8) / 16 ))
[ "$win_w $win_h" = "$want_w $want_h" ] || fail "window $win_w x $win_h, dialog units give $want_w x $want_h"

# Centred on the screen (640 x 480, no window manager).
read -r wx wy < <(sed -n 's/^shown | varoPocketPc | //p' "$work/trace")
[ $(( wx - (640 - win_w) / 2 )) -ge -1 ] && [ $(( wx - (640 - win_w) / 2 )) -le 1 ] \
  && [ $(( wy - (480 - win_h) / 2 )) -ge -1 ] && [ $(( wy - (480 - win_h) / 2 )) -le 1 ] \
  || fail "dialog at $wx,$wy is not centred"

# Icon 128 in both sizes on the window.
icons=$(xprop -id "$dialog" _NET_WM_ICON)
grep -q 'Icon (32 x 32)' <<<"$icons" && grep -q 'Icon (16 x 16)' <<<"$icons" || fail "window icon lacks a size"

sleep 0.3  # let the first expose finish before the screenshot
xwd -silent -id "$dialog" | convert xwd:- "$out/dialog.png"
size=$(identify -format '%w %h' "$out/dialog.png")
[ "$size" = "$win_w $win_h" ] || fail "screenshot is $size, window is $win_w $win_h"

# Text typed into the edit boxes stays there: the lookup is for the fixed name.
for id in 1000 1001; do
  read -r ex ey ew eh < <(sed -n "s/^control | $id | //p" "$work/trace")
  xdotool mousemove --window "$dialog" $((ex + ew / 2)) $((ey + eh / 2)) click 1
  xdotool type --delay 20 "nowhere.invalid"
done
sleep 0.3
xwd -silent -id "$dialog" | convert xwd:- "$out/dialog-typed.png"

# The button reaches the handler: the owned "gesthostbyname" box.
read -r cx cy cw ch < <(sed -n 's/^control | 1002 | //p' "$work/trace")
xdotool mousemove --window "$dialog" $((cx + cw / 2)) $((cy + ch / 2)) click 1
wait_for 10 find_window gesthostbyname || fail "no box gesthostbyname after the click"
mark "box gesthostbyname"
wait_for 5 grep -q '^box | gesthostbyname | ' "$work/trace" || fail "box not traced"
read -r box_x box_y box_w box_h _ < <(sed -n 's/^box | gesthostbyname | \(.*\) | ok .*/\1/p' "$work/trace")
dx=$(( (box_x + box_w / 2) - (wx + win_w / 2) ))
dy=$(( (box_y + box_h / 2) - (wy + win_h / 2) ))
[ ${dx#-} -le 1 ] && [ ${dy#-} -le 1 ] || fail "owned box is off the dialog's centre by $dx,$dy"
sleep 0.3
xwd -silent -root | convert xwd:- "$out/gesthostbyname.png"

# Presses OK on the newest box with CAPTION.
acknowledge() {
  local ok_x ok_y ok_w ok_h
  read -r ok_x ok_y ok_w ok_h < <(sed -n "s/^box | $1 | .* | ok //p" "$work/trace" | tail -n1)
  xdotool mousemove --window "$(find_window "$1")" $((ok_x + ok_w / 2)) $((ok_y + ok_h / 2)) click 1
}

# Each OK lets the handler go on: the count of the first select, then the
# first address of the answer, for the fixed name and not the typed one.
acknowledge gesthostbyname
wait_for 15 find_window "response of select" || fail "no box 'response of select' after OK"
mark "box response of select"
wait_for 5 grep -q '^box | response of select | ' "$work/trace" || fail "box not traced"
sleep 0.3
xwd -silent -root | convert xwd:- "$out/response-of-select.png"
acknowledge "response of select"
wait_for 15 find_window "DNS response" || fail "no box 'DNS response' after OK"
mark "box DNS response"
wait_for 5 grep -q '^box | DNS response | ' "$work/trace" || fail "box not traced"
sleep 0.3
xwd -silent -root | convert xwd:- "$out/dns-response.png"
kill -0 "$app_pid" || fail "the program ended"
mark "dialog, its boxes up to the first address shown; screenshots in $out"
