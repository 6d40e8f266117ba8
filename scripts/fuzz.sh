#!/usr/bin/env bash
# Builds the fuzz targets (scripts/build.sh fuzz) and runs each for SECONDS,
# JOBS at a time; fails when a target finds a fault.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (default 25 s, every target; FUZZ_JOBS=2)
#
# A target's corpus grows in build-fuzz/corpus/NAME (seeded from testdata/
# as fuzz/CMakeLists.txt says), its findings land in build-fuzz/findings/NAME/
# and its log in build-fuzz/logs/NAME.log. The last line sums up the run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECS="${1:-25}"; shift || true
JOBS="${FUZZ_JOBS:-2}"
DIR="$ROOT/build-fuzz"

"$ROOT/scripts/build.sh" fuzz >/dev/null
if (($#)); then
  TARGETS=("$@")
else
  TARGETS=()
  for f in "$DIR"/fuzz/*.run; do TARGETS+=("$(basename "$f" .run)"); done
fi
mkdir -p "$DIR/corpus" "$DIR/findings" "$DIR/logs"
SYM="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="${SYM:+external_symbolizer_path=$SYM:}detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one target; writes its one-line result to logs/NAME.result.
run_one() {
  local name="$1" opts seeds rc=0 last
  { read -r opts; read -r seeds; } <"$DIR/fuzz/$name.run"
  mkdir -p "$DIR/corpus/$name" "$DIR/findings/$name"
  # shellcheck disable=SC2086  # the options and seed directories are words
  "$DIR/fuzz/${name}_fuzz" $opts -max_total_time="$SECS" -print_final_stats=1 \
    -artifact_prefix="$DIR/findings/$name/" "$DIR/corpus/$name" $seeds >"$DIR/logs/$name.log" 2>&1 || rc=$?
  last="$(grep -E '^#[0-9]+' "$DIR/logs/$name.log" | tail -n1 |
    sed -E 's/^#([0-9]+).*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 runs, cov \2, ft \3, corpus \4/' || true)"
  if ((rc == 0)); then
    echo "$name: ${last:-no runs}: clean" >"$DIR/logs/$name.result"
  else
    echo "$name: ${last:-no runs}: FINDING (exit $rc, see logs/$name.log and findings/$name/)" >"$DIR/logs/$name.result"
  fi
}

running=0
for t in "${TARGETS[@]}"; do
  [ -f "$DIR/fuzz/$t.run" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  rm -f "$DIR/logs/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if ((running >= JOBS)); then wait -n || true; running=$((running - 1)); fi
done
wait || true

found=()
for t in "${TARGETS[@]}"; do
  if [ -f "$DIR/logs/$t.result" ]; then cat "$DIR/logs/$t.result"; else echo "$t: did not finish"; fi
  grep -q ': clean$' "$DIR/logs/$t.result" 2>/dev/null || found+=("$t")
done
if ((${#found[@]})); then
  echo "== fuzz: ${#found[@]} of ${#TARGETS[@]} targets found faults (${found[*]}), ${SECS} s each"
  exit 1
fi
echo "== fuzz: ${#TARGETS[@]} targets clean, ${SECS} s each"
