#!/usr/bin/env bash
# Starts the built Tarnel on the X server of this test and checks what a user sees: the main
# window with its button bar, the welcome window, the "Blink Crtl" window after the welcome
# time, Escape kept by the view after a button click, and a clean exit once the main window is
# closed. Nothing here waits a fixed time: a busy machine only makes it slower.
# Usage: gui_window.sh TARNEL SEND_CLOSE ARTEFACT_DIR WINDOW_LOG   (screenshots are kept in
# ARTEFACT_DIR; WINDOW_LOG logs the windows mapped on the server)
set -u
send_close=$2 out=$3 window_log=$4
mkdir -p "$out"
# Run from a copy: the program keeps its window geometry beside itself.
work=$(mktemp -d)
pid= logpid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$logpid" ] && kill "$logpid" 2>/dev/null
  wait
  rm -rf "$work"
}
trap cleanup EXIT
cp "$1" "$work/" || exit 1
tarnel=$work/$(basename "$1")
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/gui_poll.sh"

# Mean colour "r g b" of a screen rectangle W H X Y of a screenshot.
mean_rgb() {
  convert "$1" -crop "$2x$3+$4+$5" +repage \
    -format '%[fx:int(255*mean.r+0.5)] %[fx:int(255*mean.g+0.5)] %[fx:int(255*mean.b+0.5)]' info:
}
geometry() { xdotool getwindowgeometry "$1" | tr -s ' \n' ' '; }
# Windows mapped and unmapped, in the server's order: "map|unmap MS NAME".
logged() { grep -qE "^$1 [0-9]+ $2" "$work/windows"; }
logged_line() { grep -nE "^$1 [0-9]+ $2" "$work/windows" | head -1 | cut -d: -f1; }
logged_ms() { grep -E "^$1 [0-9]+ $2" "$work/windows" | head -1 | cut -d' ' -f2; }

"$window_log" >"$work/windows" &
logpid=$!
within 30 grep -qx ready "$work/windows" || fail "no window log"

start=$(date +%s%3N)
"$tarnel" -geometry +300+100 &
pid=$!
main=$(within 60 visible '^Tarnel') || fail "no main window"
echo "main window: $(geometry "$main")"
geometry "$main" | grep -q 'Position: 300,100 .*Geometry: 629x574' || fail "main window geometry"
within 60 logged map 'Welcome to' || fail "no welcome window"

# The three buttons of the bar, green, and the view's mid grey around them, once drawn.
shot1=$out/tarnel_start.png
start_drawn() {
  local x spot r g b
  import -window root "$shot1" || return 1
  for x in 305 385 465; do
    read -r r g b <<<"$(mean_rgb "$shot1" 75 24 "$x" 105)"
    why="button at x $x is not green: $r $g $b"
    [ "$g" -gt $((r + 20)) ] && [ "$g" -gt $((b + 20)) ] || return 1
  done
  for spot in "75 20 305 140" "100 100 800 520"; do
    read -r r g b <<<"$(mean_rgb "$shot1" $spot)"
    why="view not mid grey at $spot: $r $g $b"
    [ "$r $g $b" = "127 127 127" ] || return 1
  done
}
within 60 start_drawn || fail "$why"

# Shown after the welcome window has gone, and not before the welcome time.
within 60 logged map 'Blink Crtl' || fail "no Blink Crtl"
ctrl=$(within 30 visible '^Blink Crtl') || fail "Blink Crtl not visible"
elapsed=$(($(logged_ms map 'Blink Crtl') - start))
echo "Blink Crtl after ${elapsed} ms: $(geometry "$ctrl")"
[ "$elapsed" -ge 2400 ] || fail "Blink Crtl shown too early"
geometry "$ctrl" | grep -q 'Position: 128,100 .*Geometry: 162x300' || fail "Blink Crtl not 10 px left"
welcome_gone=$(logged_line unmap 'Welcome to')
[ -n "$welcome_gone" ] && [ "$welcome_gone" -lt "$(logged_line map 'Blink Crtl')" ] ||
  fail "welcome still shown"
shot2=$out/tarnel_blink_ctrl.png
ctrl_drawn() {
  import -window root "$shot2" || return 1
  read -r r g b <<<"$(mean_rgb "$shot2" 10 10 133 250)"
  [ "$r $g $b" != "0 0 0" ]
}
within 60 ctrl_drawn || fail "Blink Crtl not drawn"

# A click on a button must leave the keyboard with the view: Escape then closes nothing. The
# viewer takes events in order, so once "Blink Crtl" has followed a move of the main window
# made after the Escape, the Escape has been handled.
escape_kept() {
  within 60 placed "$ctrl" "$1" 100
  kill -0 "$pid" 2>/dev/null || fail "Escape after $2 ended the program"
  visible '^Tarnel' >/dev/null || fail "Escape after $2 closed the main window"
  placed "$ctrl" "$1" 100 || fail "Blink Crtl did not follow the main window"
}
xdotool mousemove 342 117 click 1
xdotool key Escape
xdotool windowmove "$main" 310 100
escape_kept 138 "a button click"
# Nor after a click on the keyboard summary of "Blink Crtl", with Escape pressed over the view.
xdotool mousemove 198 300 click 1
xdotool mousemove 600 400 key Escape
xdotool windowmove "$main" 300 100
escape_kept 128 "a click on the summary"

"$send_close" "$main" || fail "close request"
ended() { ! kill -0 "$pid" 2>/dev/null; }
within 60 ended || fail "still running 60 s after the main window was closed"
wait "$pid"
status=$?
pid=
[ "$status" = 0 ] || fail "exit code $status"
echo "PASS (screenshots in $out)"
