#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need
# (a module that needs another package adds it here with its code).
# Idempotent: packages already present are skipped; apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # build and tests
  cmake ninja-build pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev libminizip-dev zlib1g-dev libpng-dev libjpeg62-turbo-dev libmpg123-dev
  libpulse-dev libx11-dev
  # services and tools the tests use
  pulseaudio pulseaudio-utils sox xvfb xdotool unzip python3 espeak-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
