#!/usr/bin/env bash
# The built Tarnel keeps its page files to itself and takes them with it: two Tarnels started
# from the same program folder each get a run folder of their own; SIGTERM during a render
# first ends the rasterizer (which removes its own file), then removes the run's folder and
# ends with status 143; SIGHUP and SIGINT end an idle Tarnel with 129 and 130 and take its
# folder; a normal close takes it too. A stand-in quillon_ln copies a fixed page, or for
# "slow.pdf" keeps rendering until it gets SIGTERM. Every wait polls with a deadline.
# Usage: run_folder.sh TARNEL XDND_DROP   (on an X server: xvfb_test.sh)
set -u
tarnel=$1 xdnd=$2
work=$(mktemp -d)
declare -a started=()
cleanup() {
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null; done
  [ -s "$work/marks/pid" ] && kill -KILL "$(cat "$work/marks/pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/bin" "$work/tmp" "$work/docs" "$work/marks"
cp "$tarnel" "$work/bin/Tarnel" || exit 1
export TMPDIR=$work/tmp
docs=$work/docs marks=$work/marks
convert -size 300x200 xc:'rgb(0,0,220)' -type TrueColor -depth 8 -define tiff:rows-per-strip=1 \
  "$docs/page.tif" || fail "fixture"
# 64 rows per strip: the viewer shows its one-row-per-strip copy, kept in the run's folder.
convert -size 300x200 xc:'rgb(0,200,0)' -type TrueColor -depth 8 -define tiff:rows-per-strip=64 \
  "$docs/green64.tif" || fail "fixture"
printf '%%PDF-1.4\n' > "$docs/a.pdf"
printf '%%PDF-1.4\n' > "$docs/slow.pdf"
cat > "$work/bin/quillon_ln" <<EOF
#!/bin/sh
eval base=\\\${\$#}
case "\$*" in
*slow.pdf*)
  echo \$\$ > "$marks/pid"
  trap 'rm -f "\$base.part"; echo term > "$marks/term"; exit 0' TERM
  echo part > "\$base.part"
  echo started > "$marks/started"
  while :; do sleep 0.05; done ;;
esac
cp "$docs/page.tif" "\$base.tif"
EOF
chmod +x "$work/bin/quillon_ln"

peruser=$TMPDIR/tarnel-$(id -u)
uri() { python3 -c 'import sys, urllib.parse; print("file://" + urllib.parse.quote(sys.argv[1]), end="\r\n")' "$1"; }
# Polls a condition for up to 30 s.
until_true() {
  for _ in $(seq 600); do eval "$1" && return 0; sleep 0.05; done
  return 1
}
runs() { ls -d "$peruser"/run-* 2>/dev/null | sort; }
windows() { xdotool search --onlyvisible --name '^Tarnel' 2>/dev/null | sort; }

# start X: starts a Tarnel whose main window is at X, 100; sets pid, folder and wid. The
# clean-up signals are at their default action, as from an interactive shell.
start() {
  local runs_before windows_before
  runs_before=$(runs) windows_before=$(windows)
  env --default-signal=HUP,INT,TERM "$work/bin/Tarnel" -geometry "+$1+100" &
  pid=$!
  started+=("$pid")
  until_true '[ "$(runs | wc -l)" -gt "$(printf "%s" "$runs_before" | grep -c .)" ]' ||
    fail "no run folder made"
  folder=$(comm -13 <(echo "$runs_before") <(runs))
  until_true '[ -n "$(comm -13 <(echo "$windows_before") <(windows))" ]' || fail "no main window"
  wid=$(comm -13 <(echo "$windows_before") <(windows) | head -1)
}
# drop FILE X: drops FILE on window $wid at screen point X, 350.
drop() { "$xdnd" drop "$wid" "$2" 350 "$(uri "$1")" || fail "drop of $1 not finished"; }
# ended PID STATUS: waits for PID's end and checks its status.
ended() {
  wait "$1"
  local got=$?
  [ "$got" = "$2" ] || fail "Tarnel $1 ended with $got, not $2"
}

start 300
a_pid=$pid a_folder=$folder a_wid=$wid
start 960
b_pid=$pid b_folder=$folder b_wid=$wid
echo "run folders: $a_folder $b_folder"
[ "$a_folder" != "$b_folder" ] || fail "two Tarnels share a folder"

wid=$a_wid; drop "$docs/green64.tif" 600
until_true '[ -n "$(ls "$a_folder"/_tarnel_*_0_tmp.tif 2>/dev/null)" ]' || fail "A made no slot copy"
wid=$b_wid; drop "$docs/a.pdf" 1260
until_true '[ -n "$(ls "$b_folder"/_tarnel_*_0_tmp.tif 2>/dev/null)" ]' || fail "B made no page"
cmp -s "$a_folder"/_tarnel_*_0_tmp.tif "$b_folder"/_tarnel_*_0_tmp.tif && fail "A and B share a page"

# SIGTERM while A renders: the rasterizer gets SIGTERM and removes its own file first.
wid=$a_wid; drop "$docs/slow.pdf" 600
until_true '[ -e "$marks/started" ]' || fail "the slow render did not start"
ls "$a_folder"/*.part >/dev/null 2>&1 || fail "the stand-in left no file of its own"
kill -TERM "$a_pid"
ended "$a_pid" 143
[ -e "$marks/term" ] || fail "the rasterizer was not ended with SIGTERM"
kill -0 "$(cat "$marks/pid")" 2>/dev/null && fail "the rasterizer still runs"
[ -e "$a_folder" ] && fail "A's folder stays after SIGTERM: $(ls -A "$a_folder")"
[ -n "$(ls "$b_folder"/_tarnel_*_0_tmp.tif 2>/dev/null)" ] || fail "B's page went with A"

"$xdnd" close "$b_wid" || fail "close request"
ended "$b_pid" 0
[ -e "$b_folder" ] && fail "B's folder stays after its close: $(ls -A "$b_folder")"

for sig in HUP:129 INT:130; do
  start 300
  kill -"${sig%:*}" "$pid"
  ended "$pid" "${sig#*:}"
  [ -e "$folder" ] && fail "the folder stays after SIG${sig%:*}"
done
[ -z "$(ls -A "$peruser")" ] || fail "left in $peruser: $(ls -A "$peruser")"
echo "PASS"
