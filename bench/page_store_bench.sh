#!/usr/bin/env bash
# Render times of the viewer's page raster store (first render and cached frames at steps 1, 2,
# 4, 8) on a 300 dpi Letter page as TIFF and as JPEG, and on the TIFF with 16 rows per strip as
# Tarnel shows it, from its copy, with the ratio of a cached frame to one memcpy of the bytes it
# reads; then the TIFF's first render as the store reads it beside libtiff's mapped and unmapped
# reading, with the read system calls of each.
# Usage: bench/page_store_bench.sh [frames] [pdf]   (build first: scripts/build.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-200}
pdf=${2:-samples/sample.pdf}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=build/viewer/libtarnel_store.a
[ -f "$lib" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 1; }
g++ -std=c++17 -O2 -DNDEBUG -Iviewer -Ipagecost -Itests/common bench/page_store_bench.cpp "$lib" build/pagecost/libpagecost.a \
  $(pkg-config --cflags --libs libtiff-4 libjpeg) -o "$work/page_store_bench"

q=build/bin/quillon_ln
if [ -x "$q" ]; then
  "$q" -tiffrgb -dpi 300 -first 1 -last 1 "$pdf" "$work/page" >/dev/null
  "$q" -jpgrgb -dpi 300 -first 1 -last 1 "$pdf" "$work/page" >/dev/null
  echo "page: $pdf page 1 by quillon_ln"
else
  # Same page files without quillon_ln: RGB, PackBits, one row per strip; and a JPEG.
  pdftoppm -r 300 -cropbox -f 1 -l 1 -singlefile -tiff -tiffcompression packbits "$pdf" "$work/ppm"
  tiffcp -c packbits -r 1 "$work/ppm.tif" "$work/page.tif"
  pdftoppm -r 300 -cropbox -f 1 -l 1 -singlefile -jpeg "$pdf" "$work/page"
  echo "page: $pdf page 1 by pdftoppm (no $q)"
fi
tiffinfo "$work/page.tif" 2>/dev/null | grep -E "Image Width|Rows/Strip|Compression" | tr -s ' ' | sed 's/^/  /'
# The same page with 16 rows per strip, shown from its copy ("copy" rows).
tiffcp -c packbits -r 16 "$work/page.tif" "$work/striped.tif"
"$work/page_store_bench" "$work/page.tif" "$work/page.jpg" "$frames" "$work/striped.tif"
