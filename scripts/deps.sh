#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need and that are not
# installed yet. Once all are there it does nothing, so it needs neither root nor a network.
set -euo pipefail
if [ "${QUILLON_SKIP_APT:-0}" = 1 ]; then exit 0; fi
packages=(
  build-essential cmake pkg-config libpoppler-private-dev libpoppler-dev libfltk1.3-dev
  libtiff-dev libjpeg-dev zlib1g-dev libfreetype-dev fonts-urw-base35 libgtest-dev
  poppler-utils libtiff-tools qpdf ghostscript imagemagick xvfb xauth xdotool x11-utils libx11-dev
  time img2pdf python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
