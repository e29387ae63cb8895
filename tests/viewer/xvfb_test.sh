#!/bin/sh
# Runs one GUI test on an X server of its own, so its windows and screenshots never meet
# those of another test, with a HOME and a TMPDIR of its own that go when it ends. The start
# number spreads parallel runs over free displays. xvfb-run hands its authority file to the
# server unquoted, so that file lies in a folder under /tmp, whose path has no blank, and not
# under TMPDIR. The server never resets: when the last client leaves, a reset would refuse the
# next client that connects during it (x_no_reset.sh checks this).
# Usage: xvfb_test.sh [--copy] COMMAND ARGS...   (--copy: run COMMAND, a program that keeps
# files beside itself, from a copy in the test's folder)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon_gui_XXXXXX") || exit 1
auth=
trap 'rm -rf "$work" "$auth"' EXIT
auth=$(mktemp -d /tmp/quillon_xauth_XXXXXX) && : >"$auth/Xauthority" || exit 1
trap 'exit 143' HUP INT TERM
mkdir "$work/home" "$work/tmp" "$work/bin"
HOME=$work/home TMPDIR=$work/tmp
export HOME TMPDIR
if [ "$1" = --copy ]; then
  cp "$2" "$work/bin/" || exit 1
  program=$work/bin/$(basename "$2")
  shift 2
  set -- "$program" "$@"
fi
xvfb-run -a -n $(( $$ % 400 + 100 )) -f "$auth/Xauthority" -e "$auth/server.log" \
  -s "-noreset -screen 0 1600x1200x24" "$@"
status=$?
# What the X server said, for a test that failed.
[ "$status" = 0 ] || [ ! -s "$auth/server.log" ] || { echo "X server log:"; cat "$auth/server.log"; } >&2
exit $status
