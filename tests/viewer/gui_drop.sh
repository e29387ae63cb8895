#!/usr/bin/env bash
# Usage: gui_drop.sh TARNEL QUILLON_LN XDND_DROP SHOT_DIR. Runs itself on an X server of its
# own when none is given. Nothing here waits a fixed time: a busy machine only makes it slower.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec sh "$(dirname "$0")/xvfb_test.sh" bash "$0" "$@"
fi
tarnel=$1 quillon=$2 xdnd=$3 shots=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$here/gui_poll.sh"

# The viewer keeps its geometry beside itself and starts quillon_ln from its own folder.
mkdir -p "$work/bin" "$work/tmp" "$work/docs dir" "$shots"
cp "$tarnel" "$work/bin/"
cp "$quillon" "$work/bin/quillon_ln.real"
# The rasterizer the viewer starts logs each run and its page, so that the test knows when a
# page turn has been taken up and has ended.
cat >"$work/bin/quillon_ln" <<'SH'
#!/bin/sh
echo "start $2" >>"${0%/*}/runs"
"$0.real" "$@"
rc=$?
echo "end $2" >>"${0%/*}/runs"
exit $rc
SH
chmod +x "$work/bin/quillon_ln"
export TMPDIR="$work/tmp"
docs="$work/docs dir"
python3 "$here/make_colour_pdf.py" "$docs/first.pdf" 1,0,0 0,0,1
python3 "$here/make_colour_pdf.py" "$docs/second #2.pdf" 1,0,0 0,1,0
convert -size 700x700 xc:'rgb(255,255,0)' "$docs/yellow.jpg"

uri() { python3 -c 'import sys, urllib.parse; print("file://" + urllib.parse.quote(sys.argv[1]), end="\r\n")' "$1"; }

# Colour name at a screen point, from a screenshot of the whole screen.
probe_x=450 probe_y=200
shot() { import -window root "$1"; }
colour_at() {
  local rgb
  rgb=$(convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:)
  set -- $rgb
  if   [ "$1" -gt 200 ] && [ "$2" -lt 60 ]  && [ "$3" -lt 60 ];  then echo red
  elif [ "$1" -lt 60 ]  && [ "$2" -gt 200 ] && [ "$3" -lt 60 ];  then echo green
  elif [ "$1" -lt 60 ]  && [ "$2" -lt 60 ]  && [ "$3" -gt 200 ]; then echo blue
  elif [ "$1" -gt 200 ] && [ "$2" -gt 200 ] && [ "$3" -lt 60 ];  then echo yellow
  elif [ "$1" -eq 127 ] && [ "$2" -eq 127 ] && [ "$3" -eq 127 ]; then echo grey
  else echo "other($1,$2,$3)"; fi
}
# Samples the colour at the probe until the last 12 samples (three seconds and more) hold
# exactly the colours WANT, sorted and unique: the blink has settled on them. Prints the last
# colours seen. A view frozen by a rasterizer run never shows more than one colour.
blink_settles() {
  local want=$1 got= samples=()
  for _ in $(seq 1 200); do
    shot "$work/s.png"
    samples+=("$(colour_at "$work/s.png" $probe_x $probe_y)")
    [ ${#samples[@]} -le 12 ] || samples=("${samples[@]:1}")
    got=$(printf '%s\n' "${samples[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//')
    if [ ${#samples[@]} -eq 12 ] && [ "$got" = "$want" ]; then echo "$got"; return 0; fi
    sleep 0.25
  done
  echo "$got"
  return 1
}
colour_is() { shot "$work/w.png" && [ "$(colour_at "$work/w.png" $probe_x $probe_y)" = "$1" ]; }
# A drop's load has ended (and the next drop is taken) once the title has shown the file.
titled() { [ "$(xdotool getwindowname "$wid" 2>/dev/null)" = "$1" ]; }
drop() {
  "$xdnd" drop "$wid" 600 350 "$(uri "$1")" || fail "drop of $1 not finished"
  within 120 titled "$1" || fail "$1 not loaded"
}
# A page turn to PAGE has been taken up and every rasterizer run has ended.
turned() {
  grep -qx "end $1" "$work/bin/runs" 2>/dev/null &&
    [ "$(grep -c '^start' "$work/bin/runs")" = "$(grep -c '^end' "$work/bin/runs")" ]
}
page_box() { convert "$1" -crop 34x25+193+190 +repage "$2"; }
# The number of pixels that differ between two images (compare prints large ones as 4e+06);
# false when compare fails (status 2), which must not pass for "they differ".
pixels_differing() {
  local out rc=0
  out=$(compare -metric AE "$1" "$2" null: 2>&1) || rc=$?
  if [ "$rc" -gt 1 ] || ! [[ "$out" =~ ^[0-9][0-9.e+]*$ ]]; then
    echo "compare $1 $2 failed with status $rc: $out" >&2
    return 1
  fi
  echo "$out"
}

"$work/bin/Tarnel" -geometry 629x574+300+100 &
pid=$!
wid=$(within 60 visible '^Tarnel') || fail "no main window"
# The welcome window gone, the first tick has placed the control window; both drawn.
within 60 visible '^Blink Crtl' >/dev/null || fail "no Blink Crtl"
within 60 gone '^Welcome to' || fail "welcome window still shown"
empty_drawn() {
  shot "$shots/0_empty.png"
  [ "$(colour_at "$shots/0_empty.png" 133 250)" != "other(0,0,0)" ] &&
    [ "$(colour_at "$shots/0_empty.png" $probe_x $probe_y)" = grey ]
}
within 60 empty_drawn || fail "empty view is not grey"
page_box "$shots/0_empty.png" "$work/box1.png"

drop "$docs/first.pdf"
within 120 colour_is red || fail "first PDF not shown"
shot "$shots/1_first.png"
drop "$docs/second #2.pdf"
drop "$docs/yellow.jpg"
got=$(blink_settles "red yellow") || fail "page 1 blink shows '$got', expected 'red yellow'"
shot "$shots/2_three_slots.png"

xdotool windowfocus --sync "$wid"
xdotool key Prior
within 120 turned 2 || fail "page 2 not rendered"
got=$(blink_settles "blue green yellow") ||
  fail "page 2 blink shows '$got', expected 'blue green yellow'"
shot "$shots/3_page2.png"
# The button bar stays drawn over the page (it lies over the view's top-left corner).
[ "$(colour_at "$shots/3_page2.png" 308 117)" != "$(colour_at "$shots/3_page2.png" $probe_x $probe_y)" ] ||
  fail "the page is drawn over the Zoom In button"
page_box "$shots/3_page2.png" "$work/box2.png"
differing=$(pixels_differing "$work/box1.png" "$work/box2.png") || fail "no page box comparison"
[ "$differing" != 0 ] || fail "page box did not change from page 1 to page 2"

# Page 3 exists in neither PDF: the viewer goes back to page 2.
xdotool key Prior
within 120 turned 3 || fail "page 3 not tried"
got=$(blink_settles "blue green yellow") || fail "past the end shows '$got', expected page 2 again"
shot "$shots/4_past_end.png"
page_box "$shots/4_past_end.png" "$work/box3.png"
differing=$(pixels_differing "$work/box2.png" "$work/box3.png") || fail "no page box comparison"
[ "$differing" = 0 ] || fail "page box changed past the last page"

# Size and move the window, close it: the geometry is kept and the next start uses it. The
# viewer has taken both once "Blink Crtl" has followed the move, the later of the two.
xdotool windowsize --sync "$wid" 700 600
xdotool windowmove --sync "$wid" 250 150
ctrl=$(visible '^Blink Crtl') || fail "no Blink Crtl"
within 60 placed "$ctrl" $((250 - 162 - 10)) 150 || fail "Blink Crtl did not follow the window"
"$xdnd" close "$wid"
ended() { ! kill -0 "$pid" 2>/dev/null; }
within 60 ended || fail "Tarnel did not end after its window was closed"
wait "$pid" || fail "Tarnel ended with an error"
pid=
params=$(cat "$work/bin/marlviewparam.dat")
case "$params" in
  "250 150 700 600 "*) ;;
  *) fail "view parameters '$params'" ;;
esac

"$work/bin/Tarnel" &
pid=$!
wid=$(within 60 visible '^Tarnel') || fail "no main window at the second start"
restored() { xdotool getwindowgeometry "$wid" | tr -s ' \n' ' ' | grep -q 'Position: 250,150 .*Geometry: 700x600'; }
within 30 restored || fail "restored geometry: $(xdotool getwindowgeometry "$wid")"
"$xdnd" close "$wid"
within 60 ended || fail "Tarnel did not end after its second window was closed"
wait "$pid" || fail "Tarnel ended with an error at the second start"
pid=
echo "gui_drop: all checks passed"
