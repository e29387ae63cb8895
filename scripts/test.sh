#!/usr/bin/env bash
# Installs the packages, builds the normal and the sanitizer build, and runs every test in
# both. GUI tests need an X server, so the whole suite runs under xvfb-run. The suite runs with
# a HOME that holds a configuration file of the PDF library, a TMPDIR of its own and the tests
# of each program in a random order; it must pass all the same and leave nothing behind, there
# or beside the built programs. The normal build's tests run once more with a blank and a
# non-ASCII letter in HOME and TMPDIR. A third build, a Debug one, checks that the programs
# build without the test dependencies. At the end, the tests that did not run are named.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build
bash scripts/build.sh build-asan -DQUILLON_SANITIZE=ON
status=0

# A Debug build, any warning an error: its warnings differ from those of the optimised builds.
echo "=== programs alone (Debug, BUILD_TESTING=OFF, no GoogleTest, no X11 headers) ==="
rm -rf build-notest
if bash scripts/build.sh build-notest -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF --no-warn-unused-cli \
     -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON >/dev/null &&
   [ "$(ls build-notest/bin)" = "$(printf 'Tarnel\nquillon_ln')" ]; then
  echo "built: $(ls build-notest/bin | tr '\n' ' ')"
else
  echo "FAIL: the programs do not build alone"; status=1
fi
rm -rf build-notest

# suite DIR LABEL [TEMPLATE [CTEST ARGS...]]: runs the tests of one build with a HOME and a
# TMPDIR made from TEMPLATE and checks what they left. xvfb-run hands its authority file to the
# X server unquoted, so that file lies in a folder under /tmp, whose path has no blank, not in
# TMPDIR. The X server never resets: a test's client connecting while it did would be refused.
# The probe checks that first, while it is the server's only client. Tests that did not run
# (skipped, or not run at all) are gathered for the summary at the end.
not_run=()
# X servers' sockets and lock files: a server that is killed, not ended, leaves both in /tmp.
x_files() { ls -d /tmp/.X11-unix/X* /tmp/.X*-lock 2>/dev/null | sort || true; }
# Those not in x_before that are still there after up to 30 s: xvfb-run signals its server and
# does not wait for it to remove them.
x_left() {
  local left
  for _ in $(seq 300); do
    left=$(comm -13 <(echo "$x_before") <(x_files))
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "$left"
}
suite() {
  local dir=$1 home tmp auth before x_before rc=0 probe=$PWD/tests/viewer/x_no_reset.sh line
  echo "=== $2 ==="
  home=$(mktemp -d ${3:+"$3"}) tmp=$(mktemp -d ${3:+"$3"}) auth=$(mktemp -d /tmp/quillon_xauth_XXXXXX)
  printf 'errQuiet yes\n' > "$home/.xpdfrc"
  before=$(ls -A "$dir/bin") x_before=$(x_files)
  (cd "$dir" && HOME=$home TMPDIR=$tmp GTEST_SHUFFLE=1 \
     xvfb-run -a -f "$auth/Xauthority" -s "-noreset -screen 0 1600x1200x24" \
     bash -c 'bash "$0" && exec "$@"' "$probe" \
     ctest --output-on-failure -j"$(nproc)" "${@:4}") 2>&1 | tee "$auth/ctest.log" || rc=1
  while IFS= read -r line; do
    not_run+=("$2: ${line#"${line%%[![:space:]]*}"}")
  done < <(grep -E '^[[:space:]]+[0-9]+ - .* \((Skipped|Not Run|Disabled)\)$' "$auth/ctest.log" || true)
  if [ "$(ls -A "$home")" != .xpdfrc ] || [ -n "$(ls -A "$tmp")" ]; then
    echo "FAIL: the tests left files in HOME or TMPDIR:"; ls -lAR "$home" "$tmp"; rc=1
  fi
  if [ "$(ls -A "$dir/bin")" != "$before" ]; then
    echo "FAIL: the tests left files beside the programs:"
    diff <(echo "$before") <(ls -A "$dir/bin") || true; rc=1
  fi
  line=$(x_left)
  if [ -n "$line" ]; then
    echo "FAIL: the tests left X server files in /tmp:"; echo "$line"; rc=1
  fi
  rm -rf "$home" "$tmp" "$auth"
  return $rc
}
suite build "normal build" || status=1
suite build-asan "AddressSanitizer + UndefinedBehaviorSanitizer build" || status=1
# Every test once more with a blank and a non-ASCII letter in HOME and TMPDIR: paths in the
# messages, the X servers of the GUI tests and the programs' copies must cope with both.
suite build "normal build, HOME and TMPDIR with a blank and a non-ASCII letter" \
  "/tmp/quillon tests é XXXXXX" || status=1

echo "=== tests that did not run ==="
if [ ${#not_run[@]} -eq 0 ]; then
  echo "none: every test ran"
else
  printf '%s\n' "${not_run[@]}"
fi
exit $status
