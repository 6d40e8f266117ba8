#!/usr/bin/env bash
# Installs the Debian packages one of the two commands needs (a module that
# needs another package adds it here with its code):
#
#   setup.sh run     what building and running the program take (scripts/run.sh)
#   setup.sh test    that and the tools of the tests and the fuzz build (scripts/test.sh; the default)
#
# Nothing is ever removed: apt is asked to refuse (--no-remove), and where
# a package can only come at the cost of another, the set-up stops before it
# installs anything, naming both. Idempotent: packages already present are
# skipped; apt-get update runs at most once.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SET="${1:-test}"

PROGRAM=(
  # the build
  g++ cmake ninja-build pkg-config
  # the libraries
  libssl-dev zlib1g-dev libdeflate-dev libpng-dev libjpeg62-turbo-dev libmpg123-dev libpulse-dev
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libfreetype-dev libfontconfig-dev libmicrohttpd-dev
  libdbus-1-dev
  # the CJK font the overlay and the icon's menu draw with; xdg-open for `serve --open` and the tray
  fonts-wqy-microhei xdg-utils
)
TESTS=(
  # the test and benchmark libraries; minizip, the tests' own ZIP reader
  libgtest-dev libgmock-dev libbenchmark-dev libminizip-dev
  # the fuzz build: clang 16 with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # the sound servers' clients (pactl, paplay, pacat) and the tools the tests use
  pulseaudio-utils sox xvfb xdotool unzip python3 espeak-ng
  # zip -FF, the repair the library's damage tests hold every save to
  zip
  # the overlay's display tests: xprop, xwd, xrandr and xrdb
  x11-utils x11-apps x11-xserver-utils
  # browser tests of the management page (emoji font: the page shows a few)
  chromium fonts-noto-color-emoji
  # the notification area and balloons: an XEmbed tray host, a private
  # session bus with a notification daemon
  trayer dbus-daemon dbus-bin dunst
)

case "$SET" in
  run) WANT=("${PROGRAM[@]}") ;;
  test) WANT=("${PROGRAM[@]}" "${TESTS[@]}") ;;
  *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=""
update_once() {
  [ -n "$updated" ] && return 0
  $SUDO apt-get update -qq
  updated=1
}
# Whether apt could install the packages only by removing others (a dry
# run).
removes() { [[ "$(apt-get install -s -qq --no-remove --no-install-recommends "$@" 2>&1)" == *"remove is disabled"* ]]; }
# The packages apt would remove to install these.
removals() { apt-get install -s -qq --no-install-recommends "$@" 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p' | paste -sd' ' -; }

if [ "$SET" = test ]; then
  # Node and npm from Debian only where the machine has none of its own.
  command -v node >/dev/null 2>&1 || WANT+=(nodejs)
  command -v npm >/dev/null 2>&1 || WANT+=(npm)
  # The private sound servers of the tests (scripts/services/). The machine's
  # own is kept and never joined by the other: both packages enable a user
  # service on the same socket, so a desktop's next session would start
  # either. Only a machine that has neither (a fresh root, CI) gets both,
  # and the audio tests then run against each; PulseAudio only where it
  # installs without removing anything (the PipeWire of a GNOME desktop,
  # pipewire-audio, conflicts with it).
  PIPEWIRE=(pipewire wireplumber pipewire-pulse)
  if installed pipewire-pulse; then
    WANT+=("${PIPEWIRE[@]}")
    installed pulseaudio && WANT+=(pulseaudio)
  elif installed pulseaudio; then
    WANT+=(pulseaudio)
  else
    update_once
    WANT+=("${PIPEWIRE[@]}")
    if ! removes pulseaudio; then
      WANT+=(pulseaudio)
    else
      echo "[setup] pulseaudio would remove packages of this machine: the tests use a private PipeWire only" >&2
    fi
  fi
fi

missing=()
for p in "${WANT[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "[setup] to install: ${missing[*]}"
  update_once
  if removes "${missing[@]}"; then
    # Name what would go, and which of the packages asks for it.
    echo "[setup] stopped: installing these packages would remove packages this machine has; nothing was installed or removed." >&2
    named=""
    for p in "${missing[@]}"; do
      removes "$p" || continue
      named=1
      echo "[setup]   $p cannot be installed beside $(removals "$p") (apt would remove them)" >&2
    done
    [ -n "$named" ] || echo "[setup]   together they would remove: $(removals "${missing[@]}")" >&2
    exit 1
  fi
  $SUDO apt-get install -y -qq --no-remove --no-install-recommends "${missing[@]}"
fi

if [ "$SET" = test ]; then
  # playwright-core for the browser tests, pinned by the lock file, into the
  # git-ignored node_modules beside the tests; it drives Debian's chromium, so
  # its own browser download stays off.
  PAGE_TEST="$ROOT/internal/server/page_test"
  want="$(node -p "require('$PAGE_TEST/package-lock.json').packages['node_modules/playwright-core'].version")"
  have="$(node -p "require('$PAGE_TEST/node_modules/playwright-core/package.json').version" 2>/dev/null || true)"
  if [ "$have" != "$want" ]; then
    echo "[setup] npm ci in internal/server/page_test (playwright-core $want)"
    (cd "$PAGE_TEST" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
      echo "[setup] npm ci failed: the browser tests will skip (and fail under CI)" >&2
  fi
fi
