#!/usr/bin/env bash
# The set-up's reading of apt, in English and in Chinese, on a package world
# of its own: a private dpkg status (a desktop's sound server installed) and
# a private repository in a temporary folder, reached through APT_CONFIG and
# DPKG_ADMINDIR, so that nothing of the machine is read or changed. apt's own
# words are checked to be Chinese there, then the set-up must still see what
# would be removed: the PipeWire-only path, and the stop that names the
# packages. Last, a user without root and without sudo is told what to do.
# Exit 77 (skipped) where apt has no Chinese translation, outside CI.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
T="$(mktemp -d /tmp/cw-setup-test.XXXXXX)"
trap 'rm -rf "$T"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir -p "$T"/{repo,lists/partial,cache/archives/partial,etc/apt.conf.d,etc/preferences.d,etc/sources.list.d,etc/trusted.gpg.d,dpkg/updates,dpkg/info,bin}
package() {  # name, then extra fields
  printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: nobody <nobody@localhost>\n' "$1"
  shift
  printf '%s\n' "$@"
  printf 'Description: a package of the test'"'"'s own\n\n'
}
package cw-desktop-audio 'Status: install ok installed' >"$T/dpkg/status"
for p in pulseaudio pipewire wireplumber pipewire-pulse cw-free; do
  extra=()
  [ "$p" = pulseaudio ] && extra=('Conflicts: cw-desktop-audio')
  package "$p" "${extra[@]}" "Filename: ./${p}_1_all.deb" 'Size: 1000'
done >"$T/repo/Packages"
echo "deb [trusted=yes] file:$T/repo ./" >"$T/sources.list"
cat >"$T/apt.conf" <<EOF
Dir::State "$T";
Dir::State::status "$T/dpkg/status";
Dir::State::Lists "$T/lists";
Dir::Cache "$T/cache";
Dir::Etc::SourceList "$T/sources.list";
Dir::Etc::SourceParts "$T/etc/sources.list.d";
Dir::Etc::Parts "$T/etc/apt.conf.d";
Dir::Etc::Preferences "$T/etc/preferences";
Dir::Etc::PreferencesParts "$T/etc/preferences.d";
Dir::Etc::Trusted "$T/etc/trusted.gpg";
Dir::Etc::TrustedParts "$T/etc/trusted.gpg.d";
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$T/apt.conf" DPKG_ADMINDIR="$T/dpkg"
apt-get update -qq

# A Chinese desktop's apt (LANGUAGE needs no generated locale).
export LANG=C.UTF-8 LANGUAGE=zh_CN
said="$(apt-get install -s -qq --no-remove --no-install-recommends pulseaudio 2>&1 || true)"
if [[ "$said" != *"卸载被设置为禁止"* ]]; then
  why="apt speaks no Chinese here (its translation is not installed): $said"
  if [ "${CI:-}" = true ]; then echo "FAIL: $why" >&2; exit 1; fi
  echo "skipped: $why"
  exit 77
fi

# shellcheck source=setup.sh
. "$ROOT/scripts/setup.sh"
updated=1  # the private lists are read already
for lang in zh_CN en; do
  export LANGUAGE=$lang
  [ "$(removals pulseaudio)" = cw-desktop-audio ] || fail "$lang: removals pulseaudio gave '$(removals pulseaudio)'"
  removes pulseaudio || fail "$lang: pulseaudio was not found to remove a package"
  ! removes cw-free pipewire || fail "$lang: cw-free and pipewire were found to remove a package"

  WANT=()
  want_sound_servers 2>"$T/said"
  [ "${WANT[*]}" = "pipewire wireplumber pipewire-pulse" ] || fail "$lang: the sound servers wanted: ${WANT[*]}"
  grep -qx '\[setup\] pulseaudio would remove packages of this machine: the tests use a private PipeWire only' "$T/said" ||
    fail "$lang: the PipeWire-only path was not told: $(cat "$T/said")"

  rc=0
  (refuse_removals cw-free pulseaudio) 2>"$T/said" || rc=$?
  [ "$rc" = 1 ] || fail "$lang: refuse_removals exited $rc"
  grep -qx '\[setup\]   pulseaudio cannot be installed beside cw-desktop-audio (apt would remove them)' "$T/said" ||
    fail "$lang: the refusal did not name the packages: $(cat "$T/said")"
  (refuse_removals cw-free pipewire) 2>"$T/said" || fail "$lang: packages that remove nothing were refused: $(cat "$T/said")"
done

# The sound servers a machine already has are kept, whichever they are; the
# function's status is its caller's too, under the set-up's set -e.
cp "$T/dpkg/status" "$T/status.none"
for have in "pipewire wireplumber pipewire-pulse" "pipewire wireplumber pipewire-pulse pulseaudio" "pulseaudio"; do
  cp "$T/status.none" "$T/dpkg/status"
  for p in $have; do package "$p" 'Status: install ok installed'; done >>"$T/dpkg/status"
  WANT=()
  rc=0
  want_sound_servers 2>"$T/said" || rc=$?
  [ "$rc" = 0 ] || fail "with $have installed: want_sound_servers returned $rc"
  [ "${WANT[*]}" = "$have" ] || fail "with $have installed: the sound servers wanted: ${WANT[*]}"
done
cp "$T/status.none" "$T/dpkg/status"

# Without root and without sudo: a user's shell whose PATH has no sudo.
for tool in id dirname; do ln -s "$(command -v "$tool")" "$T/bin/$tool"; done
chmod -R a+rX "$T"
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
rc=0
"${as_user[@]}" env PATH="$T/bin" "$BASH" -c '. "$1"; SET=run; as_root apt-get update -qq' _ "$ROOT/scripts/setup.sh" \
  >"$T/out" 2>"$T/said" || rc=$?
[ "$rc" = 1 ] || fail "without root and sudo: exit $rc ($(cat "$T/out" "$T/said"))"
grep -q '^\[setup\] stopped: installing packages takes root, and this machine has no sudo; nothing was installed\.$' "$T/said" &&
  grep -qF "su -c '$ROOT/scripts/setup.sh run'" "$T/said" || fail "without root and sudo: $(cat "$T/said")"

[ "$failed" = 0 ] && echo "setup_test: all checks passed"
exit "$failed"
