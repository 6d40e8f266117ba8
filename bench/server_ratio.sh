#!/usr/bin/env bash
# The management server's requests per second beside those of another build
# (an older commit's, say), measured in one run on the same cores: each
# build serves the 100-item library of the library benchmark, and the load
# of server_bench --load (GET /api/library and /, 1 and 32 clients, on one
# connection kept alive or a new connection per request) goes to each in
# turn, ROUNDS times, the order changing every round.
#   bench/server_ratio.sh OTHER_BUILD [BUILD, default build]
# SERVER_CPUS (default 2) and LOAD_CPUS (default 3,4) pin the servers and
# the load; SECONDS_EACH (default 3) and ROUNDS (default 3) set its length.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OTHER="${1:?usage: server_ratio.sh OTHER_BUILD [BUILD]}"
BUILD="${2:-$ROOT/build}"
SERVER_CPUS="${SERVER_CPUS:-2}"
LOAD_CPUS="${LOAD_CPUS:-3,4}"
SECONDS_EACH="${SECONDS_EACH:-3}"
ROUNDS="${ROUNDS:-3}"
for b in "$OTHER" "$BUILD"; do
  [ -x "$b/bench/server_bench" ] || { echo "build $b/bench/server_bench first" >&2; exit 1; }
done
LOAD="$BUILD/bench/server_bench"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# serve NAME BUILD PORT
serve() {
  taskset -c "$SERVER_CPUS" "$2/bench/server_bench" --serve "$3" >"$WORK/$1.out" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 1 600); do grep -q '^ready' "$WORK/$1.out" && return 0; sleep 0.1; done
  echo "the $1 server did not start" >&2
  exit 1
}
PORT_OTHER="${PORT_OTHER:-18791}"
PORT_THIS="${PORT_THIS:-18792}"
serve other "$OTHER" "$PORT_OTHER"
serve this "$BUILD" "$PORT_THIS"

# rate PORT PATH CONNS MODE SECONDS: requests per second
rate() {
  local out
  out="$(taskset -c "$LOAD_CPUS" "$LOAD" --load "$1" "$2" "$3" "$4" "$5")" || {
    echo "load on port $1 $2 failed: $out" >&2
    exit 1
  }
  echo "${out%% *}"
}

printf '%-14s %6s %6s %12s %12s %7s\n' path conns mode other this ratio
for path in /api/library /; do
  for conns in 1 32; do
    for mode in keep close; do
      rate "$PORT_OTHER" "$path" "$conns" "$mode" 0.5 >/dev/null
      rate "$PORT_THIS" "$path" "$conns" "$mode" 0.5 >/dev/null
      other=0 this=0
      for r in $(seq 1 "$ROUNDS"); do
        if ((r % 2)); then
          other=$((other + $(rate "$PORT_OTHER" "$path" "$conns" "$mode" "$SECONDS_EACH")))
          this=$((this + $(rate "$PORT_THIS" "$path" "$conns" "$mode" "$SECONDS_EACH")))
        else
          this=$((this + $(rate "$PORT_THIS" "$path" "$conns" "$mode" "$SECONDS_EACH")))
          other=$((other + $(rate "$PORT_OTHER" "$path" "$conns" "$mode" "$SECONDS_EACH")))
        fi
      done
      printf '%-14s %6s %6s %12d %12d %7s\n' "$path" "$conns" "$mode" $((other / ROUNDS)) $((this / ROUNDS)) \
        "$(awk -v a="$this" -v b="$other" 'BEGIN { printf "%.2fx", a / b }')"
    done
  done
done
