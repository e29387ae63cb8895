# Waiting helpers of the GUI test scripts (sourced). A GUI test never waits a fixed time for
# what it checks: it polls with a deadline far beyond what a busy machine needs.

# within SECONDS COMMAND...: runs COMMAND until it succeeds; false once SECONDS have passed.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# The id of the first visible window whose name matches; a search while a window is being
# destroyed can fail with BadWindow.
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 | grep .; }
# True while no visible window's name matches.
gone() { ! visible "$1" >/dev/null; }
# True once the window has the position X Y.
placed() { xdotool getwindowgeometry "$1" 2>/dev/null | grep -q "Position: $2,$3 "; }
