#!/usr/bin/env bash
# Installs the packages, builds, and runs quillon_ln: with no arguments on the shipped
# sample (pages written to out/sample_N.tif), otherwise with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >/dev/null
bash scripts/build.sh build >/dev/null
if [ $# -eq 0 ]; then
  mkdir -p out
  set -- -verbose samples/sample.pdf out/sample
  echo "Running: build/bin/quillon_ln $*"
  build/bin/quillon_ln "$@" && rc=0 || rc=$?
  echo "Exit code $rc; pages written:"
  ls -l out/sample*
  exit $rc
fi
exec build/bin/quillon_ln "$@"
