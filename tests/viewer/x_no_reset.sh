#!/usr/bin/env bash
# The X server of a test must not reset when its last client leaves: it refuses a client that
# connects during the reset, such as a Tarnel started just after a polling xdotool has ended.
# A reset drops the root window's properties, so a property set by a client that then left
# (the only client) must still be there for the next one. Run as the server's only client.
# Usage: x_no_reset.sh   (on an X server: xvfb_test.sh, or scripts/test.sh's xvfb-run)
set -u
. "$(dirname "$0")/gui_poll.sh"
xprop -root -f _QUILLON_NO_RESET 8s -set _QUILLON_NO_RESET kept ||
  { echo "FAIL: cannot set a root property"; exit 1; }
# A connection made during a reset is refused: retry until one is taken.
read_back() { got=$(xprop -root _QUILLON_NO_RESET 2>&1) && [ -n "$got" ]; }
within 60 read_back || { echo "FAIL: no connection to the X server: $got"; exit 1; }
case "$got" in
  *'"kept"'*) echo "PASS: the X server kept its state after its last client left" ;;
  *) echo "FAIL: the X server reset after its last client left: $got"; exit 1 ;;
esac
