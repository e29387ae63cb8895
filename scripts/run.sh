#!/usr/bin/env bash
# Installs the packages that are missing, builds if needed, and runs quillon_ln: with no
# arguments on the shipped sample (pages written to out/sample_N.tif in the repository),
# otherwise with the arguments given, whose relative paths are taken from the folder it was
# started in. QUILLON_BUILD_DIR names another build folder than build/ in the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLON_BUILD_DIR:-build}")
bash "$root/scripts/deps.sh" >/dev/null
bash "$root/scripts/build.sh" "$build" >/dev/null
if [ $# -eq 0 ]; then
  cd "$root"
  mkdir -p out
  set -- -verbose samples/sample.pdf out/sample
  echo "Running: build/bin/quillon_ln $*"
  "$build/bin/quillon_ln" "$@" && rc=0 || rc=$?
  echo "Exit code $rc; pages written:"
  ls -l out/sample*
  exit $rc
fi
exec "$build/bin/quillon_ln" "$@"
