#!/usr/bin/env bash
# Sets up the machine, builds everything (also an ASan+UBSan build of the
# tests and the fuzz targets), starts the private services the tests use,
# runs ctest on both builds, runs each fuzz target briefly and stops what it
# started. Where two private sound servers run (PulseAudio and PipeWire),
# every test runs against the first, and the audio tests (ctest label
# "audio") once more against the other.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh" test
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
# A sound server's also defines svc_NAME_use, which points the tests at it.
unset PULSE_SERVER CW_TEST_SINK CW_TEST_SOUND_SERVER
for f in "$ROOT"/scripts/services/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  . "$f"
  name="$(basename "$f" .sh)"
  "svc_${name}_start"
  STARTED+=("$name")
done

SOUND=()
for s in pulse pipewire; do
  if declare -F "svc_${s}_use" >/dev/null && "svc_${s}_use"; then SOUND+=("$s"); fi
done
if ((${#SOUND[@]})); then
  "svc_${SOUND[0]}_use"
else
  echo "== no private sound server runs: the audio tests skip (and fail under CI=true)"
fi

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
summary=""
# Every test of one build against the first sound server, then its audio
# tests against each other one.
run_build() {
  local name="$1" dir="$2" s
  echo "== tests ($name${CW_TEST_SOUND_SERVER:+, $CW_TEST_SOUND_SERVER})"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS") 2>&1 | tee "$RUN/$name.log" || status=1
  summary+="${summary:+; }$name: $(verdict "$RUN/$name.log")"
  for s in "${SOUND[@]:1}"; do
    "svc_${s}_use"
    echo "== audio tests ($name, $CW_TEST_SOUND_SERVER)"
    (cd "$dir" && ctest --output-on-failure -j"$JOBS" -L audio) 2>&1 | tee "$RUN/$name-$s.log" || status=1
    summary+="; $name audio tests on $CW_TEST_SOUND_SERVER: $(verdict "$RUN/$name-$s.log")"
  done
  if ((${#SOUND[@]})); then "svc_${SOUND[0]}_use"; fi
}
run_build release "$ROOT/build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_build asan+ubsan "$ROOT/build-asan"
# Each fuzz target for 25 s, two at a time (scripts/fuzz.sh runs longer ones).
echo "== fuzz targets (libFuzzer, asan+ubsan)"
"$ROOT/scripts/fuzz.sh" 25 2>&1 | tee "$RUN/fuzz.log" || status=1
fuzzed="$(sed -n 's/^== fuzz: //p' "$RUN/fuzz.log" | tail -n1)"
echo "== summary: $summary; fuzz: ${fuzzed:-did not run}"
exit $status
