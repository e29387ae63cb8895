#!/bin/sh
# Runs one GUI test on an X server of its own, so its windows and screenshots never meet
# those of another test, with a HOME and a TMPDIR of its own that go when it ends. The start
# number spreads parallel runs over free displays.
# Usage: xvfb_test.sh [--copy] COMMAND ARGS...   (--copy: run COMMAND, a program that keeps
# files beside itself, from a copy in the test's folder)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon_gui_XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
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
xvfb-run -a -n $(( $$ % 400 + 100 )) -s "-screen 0 1600x1200x24" "$@"
