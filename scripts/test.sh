#!/usr/bin/env bash
# Installs the packages, builds the normal and the sanitizer build, and runs every test in
# both. GUI tests need an X server, so the whole suite runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build
bash scripts/build.sh build-asan -DQUILLON_SANITIZE=ON
status=0
echo "=== normal build ==="
(cd build && xvfb-run -a -s "-screen 0 1600x1200x24" ctest --output-on-failure -j"$(nproc)") || status=1
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
(cd build-asan && xvfb-run -a -s "-screen 0 1600x1200x24" ctest --output-on-failure -j"$(nproc)") || status=1
exit $status
