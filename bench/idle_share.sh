#!/usr/bin/env bash
# The program's cost while nothing plays, on the test runner's private
# services (run by hand; not part of the test run): starts Xvfb and each
# private sound server that can run here, as scripts/test.sh does, runs
# bench/idle_share.py against each sound server in turn and stops them.
#   bench/idle_share.sh [build dir, default build] [seconds, default 20] [plays, default 12]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_EACH="${2:-20}"
PLAYS="${3:-12}"
BIN="$BUILD/cmd/cobblewisp/cobblewisp"
[ -x "$BIN" ] || { echo "build $BIN first (scripts/build.sh release cobblewisp)" >&2; exit 1; }
export PATH="/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}"

RUN="$(mktemp -d /tmp/cw-bench.XXXXXX)"
export CW_TEST_RUN="$RUN"
STARTED=()
cleanup() {
  local i
  for ((i=${#STARTED[@]}-1; i>=0; i--)); do "svc_${STARTED[i]}_stop" || true; done
  rm -rf "$RUN"
}
trap cleanup EXIT
unset PULSE_SERVER CW_TEST_SINK CW_TEST_SOUND_SERVER
for name in xvfb pulse pipewire; do
  # shellcheck source=/dev/null
  . "$ROOT/scripts/services/$name.sh"
  "svc_${name}_start"
  STARTED+=("$name")
done
[ -n "${DISPLAY:-}" ] || { echo "no private X server (Xvfb) runs: --overlay cannot be measured" >&2; exit 1; }

ran=0
for s in pulse pipewire; do
  "svc_${s}_use" || continue
  case "$s" in
    pulse) pids="$SVC_PULSE_PID" ;;
    pipewire) pids="${SVC_PIPEWIRE_PIDS[*]}" ;;
  esac
  CW_BENCH_SOUND_PIDS="$pids" python3 "$ROOT/bench/idle_share.py" "$BIN" "$SECONDS_EACH" "$PLAYS"
  ran=1
done
((ran)) || { echo "no private sound server runs here" >&2; exit 1; }
