#!/usr/bin/env bash
# Usage: gui_drop.sh TARNEL QUILLON_LN XDND_DROP SHOT_DIR. Runs itself under xvfb-run when no
# X server is given.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1200x24" bash "$0" "$@"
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

# The viewer keeps its geometry beside itself and starts quillon_ln from its own folder.
mkdir -p "$work/bin" "$work/tmp" "$work/docs dir" "$shots"
cp "$tarnel" "$quillon" "$work/bin/"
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
# The colours the view shows over three seconds of automatic blink, sorted and unique.
blink_colours() {
  local i seen=""
  for i in $(seq 1 12); do
    shot "$work/s.png"
    seen="$seen $(colour_at "$work/s.png" $probe_x $probe_y)"
    sleep 0.25
  done
  echo $seen | tr ' ' '\n' | sort -u | tr '\n' ' ' | sed 's/ $//'
}
wait_colour() {  # wait until the probe shows the colour (a load or page turn has finished)
  for _ in $(seq 1 60); do
    shot "$work/w.png"
    [ "$(colour_at "$work/w.png" $probe_x $probe_y)" = "$1" ] && return 0
    sleep 0.25
  done
  return 1
}
drop() {
  "$xdnd" drop "$wid" 600 350 "$(uri "$1")" || fail "drop of $1 not finished"
  sleep 1.5
}
page_box() { convert "$1" -crop 34x25+193+190 +repage "$2"; }

"$work/bin/Tarnel" -geometry 629x574+300+100 &
pid=$!
wid=$(xdotool search --sync --onlyvisible --name 'Tarnel' | head -1)
sleep 3.5  # welcome window gone, first tick has placed the control window
shot "$shots/0_empty.png"
[ "$(colour_at "$shots/0_empty.png" $probe_x $probe_y)" = grey ] || fail "empty view is not grey"
page_box "$shots/0_empty.png" "$work/box1.png"

drop "$docs/first.pdf"
wait_colour red || fail "first PDF not shown"
shot "$shots/1_first.png"
drop "$docs/second #2.pdf"
drop "$docs/yellow.jpg"
got=$(blink_colours)
shot "$shots/2_three_slots.png"
[ "$got" = "red yellow" ] || fail "page 1 blink shows '$got', expected 'red yellow'"

xdotool windowfocus --sync "$wid"
xdotool key Prior
sleep 1
wait_colour blue || wait_colour green || fail "page 2 not shown"
got=$(blink_colours)
shot "$shots/3_page2.png"
# The button bar stays drawn over the page (it lies over the view's top-left corner).
[ "$(colour_at "$shots/3_page2.png" 308 117)" != "$(colour_at "$shots/3_page2.png" $probe_x $probe_y)" ] ||
  fail "the page is drawn over the Zoom In button"
[ "$got" = "blue green yellow" ] || fail "page 2 blink shows '$got', expected 'blue green yellow'"
page_box "$shots/3_page2.png" "$work/box2.png"
[ "$(compare -metric AE "$work/box1.png" "$work/box2.png" null: 2>&1 || true)" != 0 ] ||
  fail "page box did not change from page 1 to page 2"

# Page 3 exists in neither PDF: the viewer goes back to page 2.
xdotool key Prior
sleep 4
got=$(blink_colours)
shot "$shots/4_past_end.png"
[ "$got" = "blue green yellow" ] || fail "past the end shows '$got', expected page 2 again"
page_box "$shots/4_past_end.png" "$work/box3.png"
[ "$(compare -metric AE "$work/box2.png" "$work/box3.png" null: 2>&1 || true)" = 0 ] ||
  fail "page box changed past the last page"

# Move and size the window, close it: the geometry is kept and the next start uses it.
xdotool windowmove --sync "$wid" 250 150
xdotool windowsize --sync "$wid" 700 600
sleep 1
"$xdnd" close "$wid"
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "Tarnel did not end after its window was closed"
wait "$pid" || fail "Tarnel ended with an error"
pid=
params=$(cat "$work/bin/marlviewparam.dat")
case "$params" in
  "250 150 700 600 "*) ;;
  *) fail "view parameters '$params'" ;;
esac

"$work/bin/Tarnel" &
pid=$!
wid=$(xdotool search --sync --onlyvisible --name 'Tarnel' | head -1)
sleep 1
geo=$(xdotool getwindowgeometry "$wid")
echo "$geo"
echo "$geo" | grep -q "Position: 250,150" || fail "restored position: $geo"
echo "$geo" | grep -q "Geometry: 700x600" || fail "restored size: $geo"
"$xdnd" close "$wid"
wait "$pid" || true
pid=
echo "gui_drop: all checks passed"
