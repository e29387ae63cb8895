#!/usr/bin/env bash
# What reading a TIFF page costs the two document writers and Tarnel's page store: small hostile
# files (each under 1 MB) and blank pages real tools write (bench/cost_files.py), with peak
# memory and time per writer configuration and per zoom step.
# Usage: bench/page_cost_bench.sh   (build first: scripts/build.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/bin/rasterdoc_limits_bench ] || { echo "build first: bash scripts/build.sh build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/cost_files.py "$work"
g++ -std=c++17 -O2 -DNDEBUG -Iviewer -Ipagecost -Itests/common bench/page_store_bench.cpp build/viewer/libtarnel_store.a \
  build/pagecost/libpagecost.a $(pkg-config --cflags --libs libtiff-4 libjpeg) -o "$work/page_store_bench"
echo "== files"
ls -l "$work"/*.tif | awk '{print $5, $9}' | sed "s#$work/##"
echo "== writers"
build/bin/rasterdoc_limits_bench "$work"/*.tif
echo "== page store (627 x 572 view)"
"$work/page_store_bench" --cost "$work"/*.tif
