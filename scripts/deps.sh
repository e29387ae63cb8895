#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
set -euo pipefail
if [ "${QUILLON_SKIP_APT:-0}" = 1 ]; then exit 0; fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config libpoppler-private-dev libpoppler-dev libfltk1.3-dev \
  libtiff-dev libjpeg-dev zlib1g-dev libfreetype-dev fonts-urw-base35 libgtest-dev \
  poppler-utils libtiff-tools qpdf ghostscript imagemagick xvfb xauth xdotool libx11-dev \
  time img2pdf python3
