#!/usr/bin/env bash
# Wall time, output size and peak memory of quillon_ln's rastered-PDF modes against Ghostscript's
# one-step image PDF devices and against pdftoppm followed by img2pdf on the same pages.
# Usage: bench/rasterpdf_bench.sh [runs] [pdf]   (build first: scripts/build.sh build)
# Needs: ghostscript, poppler-utils, img2pdf, time (all in scripts/deps.sh).
# For each resolution and mode the three contenders run alternately (the first of them changes
# from run to run); it prints the median wall time of each, the ratios quillon_ln / Ghostscript
# and quillon_ln / pipeline of the medians and of the output sizes, and each one's peak memory
# (for the pipeline, its larger step).
#   rgb   -rasterpdf            gs pdfimage24 (Flate)      pdftoppm -tiff, img2pdf (Flate)
#   jpg   -rasterpdfjpg (q 75)  gs pdfimage24 JPEG q 75    pdftoppm -jpeg q 75, img2pdf (DCT as is)
#   gray  -rastermonopdf        gs pdfimage8 (Flate)       pdftoppm -gray -tiff, img2pdf (Flate)
#   mono  -tiffmono -rasterpdf  (no 1-bit gs device)       pdftoppm -mono -tiff, img2pdf (G4)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${2:-}" ]; then
  pdf=$(realpath "$2")
else
  # Twelve pages of text and vector art from the sample.
  pdf=$work/bench.pdf
  qpdf --empty --pages samples/sample.pdf samples/sample.pdf samples/sample.pdf samples/sample.pdf -- "$pdf"
fi
q=build/bin/quillon_ln
[ -x "$q" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 1; }
for tool in gs pdftoppm img2pdf /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: bash scripts/deps.sh" >&2; exit 1; }
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# Prints "seconds peak_kB" of one command.
measure() { /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }
size() { stat -c %s "$1"; }
peak() { printf "%s\n" $1 | sort -n | tail -1; }

# One run of contender $1 (q, g or p) in mode $2 at $3 dpi; output in $work/$1.pdf.
run_one() {
  local who=$1 mode=$2 dpi=$3 out=$work/$1.pdf
  rm -rf "$out" "$work/pp"; mkdir "$work/pp"
  case $who.$mode in
    q.rgb) measure "$q" -rasterpdf -dpi "$dpi" "$pdf" "$out" ;;
    q.jpg) measure "$q" -rasterpdfjpg -quality 75 -dpi "$dpi" "$pdf" "$out" ;;
    q.gray) measure "$q" -rastermonopdf -dpi "$dpi" "$pdf" "$out" ;;
    q.mono) measure "$q" -tiffmono -rasterpdf -dpi "$dpi" "$pdf" "$out" ;;
    g.rgb) measure gs -q -dNOPAUSE -dBATCH -dSAFER -dUseCropBox -sDEVICE=pdfimage24 -r"$dpi" -sOutputFile="$out" "$pdf" ;;
    g.jpg) measure gs -q -dNOPAUSE -dBATCH -dSAFER -dUseCropBox -sDEVICE=pdfimage24 -sCompression=JPEG -dJPEGQ=75 \
             -r"$dpi" -sOutputFile="$out" "$pdf" ;;
    g.gray) measure gs -q -dNOPAUSE -dBATCH -dSAFER -dUseCropBox -sDEVICE=pdfimage8 -r"$dpi" -sOutputFile="$out" "$pdf" ;;
    g.mono) echo "0 0" ;;
    p.*)
      local opts
      case $mode in
        rgb) opts="-tiff" ;; jpg) opts="-jpeg -jpegopt quality=75" ;;
        gray) opts="-gray -tiff" ;; mono) opts="-mono -tiff" ;;
      esac
      # Time of both steps; peak memory of the larger one.
      local s1 m1 s2 m2
      read -r s1 m1 < <(measure pdftoppm -r "$dpi" -cropbox $opts "$pdf" "$work/pp/page")
      read -r s2 m2 < <(measure img2pdf -o "$out" $(ls "$work"/pp/page*))
      awk -v a="$s1" -v b="$s2" -v c="$m1" -v d="$m2" 'BEGIN { print a + b, (c > d ? c : d) }' ;;
  esac
}

printf "%-4s %-5s %8s %8s %8s %6s %6s %7s %7s %7s %7s %7s\n" dpi mode q_s gs_s pipe_s q/gs q/pipe \
  sz/gs sz/pipe q_MB gs_MB pipe_MB
for dpi in 150 300; do
  for mode in rgb jpg gray mono; do
    declare -A t=() m=()
    for ((i = 0; i < runs; i++)); do
      order=(q g p)
      for ((k = 0; k < 3; k++)); do
        who=${order[(i + k) % 3]}
        read -r s mem < <(run_one "$who" "$mode" "$dpi")
        t[$who]+="$s "; m[$who]+="$mem "
      done
    done
    qs=$(printf "%s\n" ${t[q]} | median); gss=$(printf "%s\n" ${t[g]} | median); ps=$(printf "%s\n" ${t[p]} | median)
    qz=$(size "$work/q.pdf"); pz=$(size "$work/p.pdf"); gz=$([ -f "$work/g.pdf" ] && size "$work/g.pdf" || echo 0)
    awk -v d=$dpi -v mo=$mode -v qs="$qs" -v gs="$gss" -v ps="$ps" -v qz="$qz" -v gz="$gz" -v pz="$pz" \
      -v qm="$(peak "${m[q]}")" -v gm="$(peak "${m[g]}")" -v pm="$(peak "${m[p]}")" '
      function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
      function mb(k) { return k > 0 ? sprintf("%.1f", k / 1024) : "-" }
      BEGIN { printf "%-4s %-5s %8.3f %8s %8.3f %6s %6s %7s %7s %7s %7s %7s\n", d, mo, qs,
              (gs > 0 ? sprintf("%.3f", gs) : "-"), ps, r(qs, gs), r(qs, ps), r(qz, gz), r(qz, pz),
              mb(qm), mb(gm), mb(pm) }'
    unset t m
  done
done
