#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need
# (a module that needs another package adds it here with its code).
# Idempotent: packages already present are skipped; apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # build and tests
  cmake ninja-build pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz build: clang 16 with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # libraries
  libssl-dev libminizip-dev zlib1g-dev libdeflate-dev libpng-dev libjpeg62-turbo-dev libmpg123-dev
  libpulse-dev libx11-dev libxext-dev libxfixes-dev libxrandr-dev libfreetype-dev libfontconfig-dev
  libmicrohttpd-dev libdbus-1-dev
  # services and tools the tests use
  pulseaudio pulseaudio-utils sox xvfb xdotool unzip python3 espeak-ng
  # zip -FF, the repair the library's damage tests hold every save to
  zip
  # the overlay's display tests: xprop, xwd, xrandr and xrdb; the CJK font it draws with
  x11-utils x11-apps x11-xserver-utils fonts-wqy-microhei
  # browser tests of the management page (emoji font: the page shows a few)
  chromium fonts-noto-color-emoji
  # the notification area and balloons: an XEmbed tray host, a private
  # session bus with a notification daemon; xdg-open for the program itself
  trayer dbus-daemon dbus-bin dunst xdg-utils
)

# Node and npm from Debian only where the machine has none of its own.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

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

# playwright-core for the browser tests, pinned by the lock file, into the
# git-ignored node_modules beside the tests; it drives Debian's chromium, so
# its own browser download stays off.
PAGE_TEST="$(cd "$(dirname "$0")/.." && pwd)/internal/server/page_test"
want="$(node -p "require('$PAGE_TEST/package-lock.json').packages['node_modules/playwright-core'].version")"
have="$(node -p "require('$PAGE_TEST/node_modules/playwright-core/package.json').version" 2>/dev/null || true)"
if [ "$have" != "$want" ]; then
  echo "[setup] npm ci in internal/server/page_test (playwright-core $want)"
  (cd "$PAGE_TEST" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
    echo "[setup] npm ci failed: the browser tests will skip (and fail under CI)" >&2
fi
