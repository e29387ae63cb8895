#!/usr/bin/env bash
# scripts/run.sh as a user runs it once the packages are installed: from the folder holding the
# user's files, with relative paths, and without root: apt-get and sudo are stubs here that
# fail, so any call of the package manager fails the test.
# Usage: run_sh.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work/home" "$work/tmp" "$work/stubs" "$work/user/in"
export HOME=$work/home TMPDIR=$work/tmp
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s called: $*" >&2\nexit 1\n' "$tool" > "$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done
export PATH=$work/stubs:$PATH
unset QUILLON_SKIP_APT
export QUILLON_BUILD_DIR=$build

cp "$src/tests/fixtures/multi.pdf" "$work/user/in/mine.pdf"
cd "$work/user"
out=$(bash "$src/scripts/run.sh" -first 2 -last 3 -dpi 30 in/mine.pdf mine 2>&1) ||
  fail "run.sh ended with $?: $out"
[ -s mine_2.tif ] && [ -s mine_3.tif ] || fail "pages not written in the user's folder: $(ls -A)"
[ "$(ls -A)" = "$(printf 'in\nmine_2.tif\nmine_3.tif')" ] || fail "unexpected files: $(ls -A)"

echo "run.sh: all checks passed"
