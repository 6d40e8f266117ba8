#!/usr/bin/env bash
# Sets up the machine, builds everything (also an ASan+UBSan build of the
# tests and the fuzz targets), starts the private services the tests use,
# runs ctest on both builds, runs each fuzz target briefly and stops what it
# started.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
# The builds and tests use the programs the set-up installs from Debian
# (python3 above all), not newer copies a machine keeps ahead of them on
# PATH, so that a development machine runs what a new user's machine runs.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}"

"$ROOT/scripts/build.sh" release
"$ROOT/scripts/build.sh" asan
"$ROOT/scripts/build.sh" fuzz

RUN="$(mktemp -d /tmp/cw-test.XXXXXX)"
export CW_TEST_RUN="$RUN"
STARTED=()
cleanup() {
  local i
  for ((i=${#STARTED[@]}-1; i>=0; i--)); do "svc_${STARTED[i]}_stop" || true; done
  rm -rf "$RUN"
}
trap cleanup EXIT

# Each scripts/services/NAME.sh defines svc_NAME_start and svc_NAME_stop; a
# start exports what the tests need (socket paths, display) and records PIDs.
for f in "$ROOT"/scripts/services/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  . "$f"
  name="$(basename "$f" .sh)"
  "svc_${name}_start"
  STARTED+=("$name")
done

JOBS="$(nproc)"
# ctest's verdict line of one build, with the names of the failed tests.
verdict() {
  local log="$1" line failed
  line="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1 || true)"
  failed="$(sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - ([^ ]+).*/\1/' | paste -sd, - || true)"
  echo "${line:-no tests ran}${failed:+ (failed: $failed)}"
}
status=0
echo "== tests (release)"
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS") 2>&1 | tee "$RUN/release.log" || status=1
echo "== tests (asan+ubsan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$ROOT/build-asan" && ctest --output-on-failure -j"$JOBS") 2>&1 | tee "$RUN/asan.log" || status=1
# Each fuzz target for 25 s, two at a time (scripts/fuzz.sh runs longer ones).
echo "== fuzz targets (libFuzzer, asan+ubsan)"
"$ROOT/scripts/fuzz.sh" 25 2>&1 | tee "$RUN/fuzz.log" || status=1
fuzzed="$(sed -n 's/^== fuzz: //p' "$RUN/fuzz.log" | tail -n1)"
echo "== summary: release: $(verdict "$RUN/release.log"); asan+ubsan: $(verdict "$RUN/asan.log"); fuzz: ${fuzzed:-did not run}"
exit $status
