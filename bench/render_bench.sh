#!/usr/bin/env bash
# Wall time and peak memory of quillon_ln against pdftoppm on the same pages.
# Usage: bench/render_bench.sh [runs] [pdf]   (build first: scripts/build.sh build)
# For each resolution and TIFF mode, runs both programs alternately and prints the median
# wall time of each, their ratio (quillon_ln / pdftoppm) and quillon_ln's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${2:-}" ]; then
  pdf=$2
else
  # Twelve pages of text and vector art from the sample.
  pdf=$work/bench.pdf
  qpdf --empty --pages samples/sample.pdf samples/sample.pdf samples/sample.pdf samples/sample.pdf -- "$pdf"
fi
q=build/bin/quillon_ln
[ -x "$q" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# Prints "seconds peak_kB" of one command.
measure() { /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }

printf "%-5s %-6s %10s %10s %7s %12s %12s\n" dpi mode quillon_s pdftoppm_s ratio quillon_MB pdftoppm_MB
for dpi in 150 300; do
  for mode in rgb gray mono; do
    qt=(); pt=(); qm=(); pm=()
    for ((i = 0; i < runs; i++)); do
      rm -rf "$work/q" "$work/p"; mkdir "$work/q" "$work/p"
      read -r s m < <(measure "$q" -tiff$mode -dpi $dpi "$pdf" "$work/q/page")
      qt+=("$s"); qm+=("$m")
      case $mode in
        rgb) read -r s m < <(measure pdftoppm -r $dpi -cropbox -tiff -tiffcompression packbits "$pdf" "$work/p/page") ;;
        gray) read -r s m < <(measure pdftoppm -r $dpi -cropbox -gray -tiff -tiffcompression packbits "$pdf" "$work/p/page") ;;
        mono) # pdftoppm has no G4 output: 1-bit TIFF pages, then tiffcp makes the same G4 files.
          read -r s m < <(measure bash -c 'pdftoppm -r '$dpi' -cropbox -mono -tiff "$1" "$2/page" &&
            for f in "$2"/page*.tif; do tiffcp -c g4 "$f" "$f.g4.tif"; done' - "$pdf" "$work/p") ;;
      esac
      pt+=("$s"); pm+=("$m")
    done
    qs=$(printf "%s\n" "${qt[@]}" | median); ps=$(printf "%s\n" "${pt[@]}" | median)
    qmb=$(printf "%s\n" "${qm[@]}" | sort -n | tail -1); pmb=$(printf "%s\n" "${pm[@]}" | sort -n | tail -1)
    awk -v d=$dpi -v m=$mode -v qs="$qs" -v ps="$ps" -v qm="$qmb" -v pm="$pmb" \
      'BEGIN { printf "%-5s %-6s %10.3f %10.3f %7.2f %12.1f %12.1f\n", d, m, qs, ps, qs / ps, qm / 1024, pm / 1024 }'
  done
done
