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
# skipped; apt-get update runs at most once. apt is read in its own words,
# whatever language the desktop speaks; what needs root runs as root or
# through sudo.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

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
  # a file system that reports one owner for every file, for the library lock's tests
  bindfs
  # the overlay's display tests: xprop, xwd, xrandr and xrdb
  x11-utils x11-apps x11-xserver-utils
  # browser tests of the management page (emoji font: the page shows a few)
  chromium fonts-noto-color-emoji
  # the notification area and balloons: an XEmbed tray host, a private
  # session bus with a notification daemon
  trayer dbus-daemon dbus-bin dunst
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# A command as root: itself as root, else through sudo, whose reset of the
# environment would drop the frontend (so it goes on sudo's command line).
# Without either the set-up stops and says how to run it.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo DEBIAN_FRONTEND=noninteractive "$@"
  else
    echo "[setup] stopped: installing packages takes root, and this machine has no sudo; nothing was installed." >&2
    echo "[setup]   run it as root (su -c '$ROOT/scripts/setup.sh ${SET:-test}'), or install sudo first" >&2
    exit 1
  fi
}
updated=""
update_once() {
  [ -n "$updated" ] && return 0
  as_root apt-get update -qq
  updated=1
}
# The packages apt would remove to install these (a dry run), on one line:
# its Remv lines, which no translation changes, read in the C locale.
removals() {
  LC_ALL=C apt-get install -s -qq --no-install-recommends "$@" 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p' |
    paste -sd' ' -
}
# Whether apt could install the packages only by removing others.
removes() { [ -n "$(removals "$@")" ]; }

# The private sound servers of the tests (scripts/services/), added to WANT.
# The machine's own is kept and never joined by the other: both packages
# enable a user service on the same socket, so a desktop's next session
# would start either. Only a machine that has neither (a fresh root, CI)
# gets both, and the audio tests then run against each; PulseAudio only
# where it installs without removing anything (the PipeWire of a GNOME
# desktop, pipewire-audio, conflicts with it).
want_sound_servers() {
  local pipewire=(pipewire wireplumber pipewire-pulse)
  if installed pipewire-pulse; then
    WANT+=("${pipewire[@]}")
    if installed pulseaudio; then WANT+=(pulseaudio); fi
  elif installed pulseaudio; then
    WANT+=(pulseaudio)
  else
    update_once
    WANT+=("${pipewire[@]}")
    if ! removes pulseaudio; then
      WANT+=(pulseaudio)
    else
      echo "[setup] pulseaudio would remove packages of this machine: the tests use a private PipeWire only" >&2
    fi
  fi
}

# Stops the set-up before anything is installed when the packages could
# only come at the cost of others, naming what would go and which of the
# packages asks for it.
refuse_removals() {
  removes "$@" || return 0
  echo "[setup] stopped: installing these packages would remove packages this machine has; nothing was installed or removed." >&2
  local p named=""
  for p in "$@"; do
    removes "$p" || continue
    named=1
    echo "[setup]   $p cannot be installed beside $(removals "$p") (apt would remove them)" >&2
  done
  [ -n "$named" ] || echo "[setup]   together they would remove: $(removals "$@")" >&2
  exit 1
}

main() {
  SET="${1:-test}"
  case "$SET" in
    run) WANT=("${PROGRAM[@]}") ;;
    test) WANT=("${PROGRAM[@]}" "${TESTS[@]}") ;;
    *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
  esac
  if [ "$SET" = test ]; then
    # Node and npm from Debian only where the machine has none of its own.
    command -v node >/dev/null 2>&1 || WANT+=(nodejs)
    command -v npm >/dev/null 2>&1 || WANT+=(npm)
    want_sound_servers
  fi

  local p missing=()
  for p in "${WANT[@]}"; do
    installed "$p" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "[setup] to install: ${missing[*]}"
    update_once
    refuse_removals "${missing[@]}"
    as_root apt-get install -y -qq --no-remove --no-install-recommends "${missing[@]}"
  fi

  if [ "$SET" = test ]; then
    # playwright-core for the browser tests, pinned by the lock file, into the
    # git-ignored node_modules beside the tests; it drives Debian's chromium, so
    # its own browser download stays off.
    local page_test="$ROOT/internal/server/page_test" want have
    want="$(node -p "require('$page_test/package-lock.json').packages['node_modules/playwright-core'].version")"
    have="$(node -p "require('$page_test/node_modules/playwright-core/package.json').version" 2>/dev/null || true)"
    if [ "$have" != "$want" ]; then
      echo "[setup] npm ci in internal/server/page_test (playwright-core $want)"
      (cd "$page_test" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
        echo "[setup] npm ci failed: the browser tests will skip (and fail under CI)" >&2
    fi
  fi
}

# Sourced (by its test), it only defines the steps.
[[ "${BASH_SOURCE[0]}" != "$0" ]] || main "$@"
