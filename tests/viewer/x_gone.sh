#!/usr/bin/env bash
# When its X server goes away during a render, Tarnel ends ("X I/O error", status 1) and takes
# the rasterizer with it: the running quillon_ln gets SIGTERM (removing its own file) and is
# waited for, so none is left rendering, re-parented, into a folder that is gone. Tarnel runs
# on an X server of this test's own, which the test kills; a stand-in quillon_ln keeps
# rendering "slow.pdf" until it gets SIGTERM. HOME and TMPDIR are the test's own; every wait
# polls with a deadline. A server killed with SIGKILL leaves its socket and lock file in /tmp:
# the test removes those of its own server, and only while the lock still names it.
# Usage: x_gone.sh TARNEL XDND_DROP
set -u
tarnel=$1 xdnd=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon_xgone_XXXXXX") || exit 1
xpid= tpid= display= xserver= socket_inode=
# Removes the socket and the lock file (where the server made one) of the killed server XSERVER
# on DISPLAY. Once it is gone another server may take its display, so a file is removed only
# while it is still the killed server's: the socket by the inode it had, the lock by its pid.
remove_server_files() {
  [ -n "$display" ] && [ -n "$xserver" ] || return 0
  local socket=/tmp/.X11-unix/X$display lock=/tmp/.X$display-lock
  [ -n "$socket_inode" ] && [ "$(stat -c %i "$socket" 2>/dev/null)" = "$socket_inode" ] && rm -f "$socket"
  [ "$( { tr -dc 0-9 < "$lock"; } 2>/dev/null)" = "$xserver" ] && rm -f "$lock"
  return 0
}
cleanup() {
  [ -n "$tpid" ] && kill -KILL "$tpid" 2>/dev/null
  [ -n "$xpid" ] && kill -KILL "$xpid" 2>/dev/null
  [ -s "$work/marks/pid" ] && kill -KILL "$(cat "$work/marks/pid")" 2>/dev/null
  [ -n "$xpid" ] && wait "$xpid" 2>/dev/null
  remove_server_files
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' HUP INT TERM
fail() { echo "FAIL: $*"; [ -s "$work/x.log" ] && { echo "X server log:"; cat "$work/x.log"; }; exit 1; }

mkdir "$work/bin" "$work/tmp" "$work/home" "$work/docs" "$work/marks"
export HOME=$work/home TMPDIR=$work/tmp
cp "$tarnel" "$work/bin/Tarnel" || exit 1
marks=$work/marks
printf '%%PDF-1.4\n' > "$work/docs/slow.pdf"
cat > "$work/bin/quillon_ln" <<EOF
#!/bin/sh
eval base=\\\${\$#}
echo \$\$ > "$marks/pid"
trap 'rm -f "\$base.part"; echo term > "$marks/term"; exit 0' TERM
echo part > "\$base.part"
echo started > "$marks/started"
while :; do sleep 0.05; done
EOF
chmod +x "$work/bin/quillon_ln"

# Polls a condition for up to 60 s.
until_true() {
  for _ in $(seq 1200); do eval "$1" && return 0; sleep 0.05; done
  return 1
}

# The server picks a free display and writes its number once clients can connect; it never
# resets, so that the clients of this test connect one after the other without a refusal.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1600x1200x24 3>"$work/display" 2>"$work/x.log" &
xpid=$! xserver=$!
until_true '[ "$(wc -l < "$work/display")" -ge 1 ]' || fail "the X server did not start"
display=$(tr -dc 0-9 < "$work/display")
socket_inode=$(stat -c %i "/tmp/.X11-unix/X$display" 2>/dev/null)
export DISPLAY=:$display

env --default-signal=HUP,INT,TERM "$work/bin/Tarnel" -geometry +300+100 2>"$work/tarnel.err" &
tpid=$!
wid=
until_true 'wid=$(xdotool search --onlyvisible --name "^Tarnel" 2>/dev/null | head -1); [ -n "$wid" ]' ||
  fail "no main window"
folder=$(ls -d "$TMPDIR/tarnel-$(id -u)"/run-* 2>/dev/null)
[ -d "$folder" ] || fail "no run folder"
uri=$(python3 -c 'import sys, urllib.parse; print("file://" + urllib.parse.quote(sys.argv[1]), end="\r\n")' \
  "$work/docs/slow.pdf")
"$xdnd" drop "$wid" 600 350 "$uri" || fail "drop not finished"
until_true '[ -e "$marks/started" ]' || fail "the render did not start"
child=$(cat "$marks/pid")
ls "$folder"/*.part >/dev/null 2>&1 || fail "the stand-in left no file of its own"

kill -KILL "$xpid"
wait "$xpid" 2>/dev/null
xpid=
wait "$tpid"
status=$?
tpid=
[ "$status" = 1 ] || fail "Tarnel ended with $status, not 1: $(cat "$work/tarnel.err")"
grep -q "X I/O error" "$work/tarnel.err" || fail "no X I/O error: $(cat "$work/tarnel.err")"
# A process that is gone or a zombie no longer renders.
gone() { [ -z "$(ps -o stat= -p "$child" 2>/dev/null | grep -v '^Z')" ]; }
until_true gone || fail "the rasterizer $child still runs after Tarnel ended"
[ -e "$marks/term" ] || fail "the rasterizer was not ended with SIGTERM"
[ -e "$folder" ] && fail "the run folder stays: $(ls -A "$folder")"
killed=$xserver
remove_server_files
xserver=
[ "$( { tr -dc 0-9 < "/tmp/.X$display-lock"; } 2>/dev/null)" = "$killed" ] &&
  fail "the killed X server's lock /tmp/.X$display-lock stays"
[ -n "$socket_inode" ] && [ "$(stat -c %i "/tmp/.X11-unix/X$display" 2>/dev/null)" = "$socket_inode" ] &&
  fail "the killed X server's socket /tmp/.X11-unix/X$display stays"
echo "PASS"
