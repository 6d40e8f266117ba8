#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need.
# Idempotent: packages already present are skipped; apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # build and tests
  cmake ninja-build pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev libminizip-dev zlib1g-dev libpng-dev libjpeg62-turbo-dev libmpg123-dev
  libpulse-dev libx11-dev libxext-dev libxfixes-dev libxrandr-dev libfreetype-dev
  libmicrohttpd-dev libdbus-1-dev
  # services and tools the tests use
  pulseaudio pulseaudio-utils sox libsox-fmt-mp3 lame xvfb xdotool x11-utils
  x11-xserver-utils unzip python3 fonts-wqy-microhei procps espeak-ng
  # the notification area and balloons: an XEmbed tray host, a private
  # session bus with a notification daemon; xdg-open for the program itself
  trayer dbus-daemon dbus-bin dunst xdg-utils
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
