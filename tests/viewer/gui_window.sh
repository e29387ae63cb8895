#!/usr/bin/env bash
# Starts the built Tarnel on the X server of this test and checks what a user sees: the main
# window with its button bar, the "Blink Crtl" window after the welcome time, Escape kept by
# the view after a button click, and a clean exit within a second of closing the main window.
# Usage: gui_window.sh TARNEL SEND_CLOSE ARTEFACT_DIR   (screenshots are kept in ARTEFACT_DIR)
set -u
send_close=$2 out=$3
mkdir -p "$out"
# Run from a copy: the program keeps its window geometry beside itself.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/" || exit 1
tarnel=$work/$(basename "$1")
fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }

# Mean colour "r g b" of a screen rectangle W H X Y of a screenshot.
mean_rgb() {
  convert "$1" -crop "$2x$3+$4+$5" +repage \
    -format '%[fx:int(255*mean.r+0.5)] %[fx:int(255*mean.g+0.5)] %[fx:int(255*mean.b+0.5)]' info:
}
geometry() { xdotool getwindowgeometry "$1" | tr -s ' \n' ' '; }

start=$(date +%s%N)
"$tarnel" -geometry +300+100 &
pid=$!
main=$(timeout 10 xdotool search --sync --onlyvisible --name '^Tarnel') || fail "no main window"
main=${main%%$'\n'*}
sleep 0.5
shot1=$out/tarnel_start.png
import -window root "$shot1" || fail "screenshot"
echo "main window: $(geometry "$main")"
geometry "$main" | grep -q 'Position: 300,100 .*Geometry: 629x574' || fail "main window geometry"

# The three buttons of the bar, green, and the view's mid grey around them.
for x in 305 385 465; do
  read -r r g b <<<"$(mean_rgb "$shot1" 75 24 "$x" 105)"
  echo "button at $x: $r $g $b"
  [ "$g" -gt $((r + 20)) ] && [ "$g" -gt $((b + 20)) ] || fail "button at x $x is not green"
done
for spot in "75 20 305 140" "100 100 800 520"; do
  read -r r g b <<<"$(mean_rgb "$shot1" $spot)"
  [ "$r $g $b" = "127 127 127" ] || fail "view not mid grey at $spot: $r $g $b"
done
xdotool search --onlyvisible --name '^Welcome to' >/dev/null || fail "no welcome window"

# Polled: a search while the welcome window is being destroyed can fail with BadWindow.
ctrl=
for _ in $(seq 100); do
  ctrl=$(xdotool search --onlyvisible --name '^Blink Crtl' 2>/dev/null | head -1) && [ -n "$ctrl" ] && break
  sleep 0.05
done
[ -n "$ctrl" ] || fail "no Blink Crtl"
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
echo "Blink Crtl after ${elapsed} ms: $(geometry "$ctrl")"
[ "$elapsed" -ge 2400 ] || fail "Blink Crtl shown too early"
geometry "$ctrl" | grep -q 'Position: 128,100 .*Geometry: 162x300' || fail "Blink Crtl not 10 px left"
if xdotool search --onlyvisible --name '^Welcome to' >/dev/null; then fail "welcome still shown"; fi
sleep 0.3
shot2=$out/tarnel_blink_ctrl.png
import -window root "$shot2" || fail "screenshot"
read -r r g b <<<"$(mean_rgb "$shot2" 10 10 133 250)"
[ "$r $g $b" != "0 0 0" ] || fail "Blink Crtl not drawn"

# A click on a button must leave the keyboard with the view: Escape then closes nothing.
xdotool mousemove 342 117 click 1
sleep 0.2
xdotool key Escape
sleep 0.8
kill -0 "$pid" 2>/dev/null || fail "Escape after a button click ended the program"
xdotool search --onlyvisible --name '^Tarnel' >/dev/null || fail "Escape closed the main window"
# Nor after a click on the keyboard summary of "Blink Crtl", with Escape pressed over the view.
xdotool mousemove 188 300 click 1
sleep 0.2
xdotool mousemove 600 400 key Escape
sleep 0.8
kill -0 "$pid" 2>/dev/null || fail "Escape after a click on the summary ended the program"
xdotool search --onlyvisible --name '^Tarnel' >/dev/null || fail "Escape closed the main window"

"$send_close" "$main" || fail "close request"
for _ in $(seq 10); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 1 s after the main window was closed"
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "exit code $status"
echo "PASS (screenshots in $out)"
