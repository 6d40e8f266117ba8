#!/usr/bin/env bash
# The management server's requests per second beside those of another build
# (an older commit's, say), measured in one run on the same cores: each
# build serves the 100-item library of the library benchmark, and the load
# of server_bench --load (GET /api/library and /, 1 and 32 clients, on one
# connection kept alive or a new connection per request) goes to each in
# turn, ROUNDS times, the order changing every round. Beside the requests
# per second it gives the requests per second of the server's own CPU
# time (user and system), which other work on the machine disturbs less.
#   bench/server_ratio.sh OTHER_BUILD [BUILD, default build]
# SERVER_CPUS (default 2) and LOAD_CPUS (default 3,4), lists of cores with
# commas, pin the servers and the load; SECONDS_EACH (default 3) and ROUNDS
# (default 3) set its length.
# AWAKE=1 keeps the servers' cores from idling, with a spinner of the
# lowest priority (SCHED_IDLE) on each, which gives way to them at once: on
# a virtual machine a core's wake from idle can take longer than a request,
# and one client's requests per second then measure mostly that wake.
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
HZ="$(getconf CLK_TCK)"

WORK="$(mktemp -d)"
PIDS=() SPIN=()
cleanup() {
  for p in "${SPIN[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# serve NAME BUILD PORT: the server's pid in $WORK/NAME.pid
serve() {
  taskset -c "$SERVER_CPUS" "$2/bench/server_bench" --serve "$3" >"$WORK/$1.out" 2>&1 &
  PIDS+=("$!")
  echo "$!" >"$WORK/$1.pid"
  for _ in $(seq 1 600); do grep -q '^ready' "$WORK/$1.out" && return 0; sleep 0.1; done
  echo "the $1 server did not start" >&2
  exit 1
}
PORT_OTHER="${PORT_OTHER:-18791}"
PORT_THIS="${PORT_THIS:-18792}"
if [ "${AWAKE:-0}" = 1 ]; then
  for c in $(echo "$SERVER_CPUS" | tr ',' ' '); do
    taskset -c "$c" chrt --idle 0 sh -c 'while :; do :; done' &
    SPIN+=("$!")
  done
fi
serve other "$OTHER" "$PORT_OTHER"
serve this "$BUILD" "$PORT_THIS"

# The server's CPU time so far, in clock ticks.
cpu() { awk '{print $14 + $15}' "/proc/$(cat "$WORK/$1.pid")/stat"; }

# run NAME PORT PATH CONNS MODE SECONDS: adds requests per second, answered
# requests and CPU ticks to NAME's sums
declare -A RATE ANSWERED TICKS
run() {
  local before after out
  before="$(cpu "$1")"
  out="$(taskset -c "$LOAD_CPUS" "$LOAD" --load "$2" "$3" "$4" "$5" "$6")" || {
    echo "load on port $2 $3 failed: $out" >&2
    exit 1
  }
  after="$(cpu "$1")"
  read -r rate answered _ <<<"$out"
  RATE[$1]=$((${RATE[$1]:-0} + rate))
  ANSWERED[$1]=$((${ANSWERED[$1]:-0} + answered))
  TICKS[$1]=$((${TICKS[$1]:-0} + after - before))
}

printf '%-13s %5s %5s | %9s %9s %6s | %11s %11s %6s\n' path conns mode "other/s" "this/s" ratio \
  "other/cpu-s" "this/cpu-s" ratio
for path in /api/library /; do
  for conns in 1 32; do
    for mode in keep close; do
      RATE=() ANSWERED=() TICKS=()
      run other "$PORT_OTHER" "$path" "$conns" "$mode" 0.5
      run this "$PORT_THIS" "$path" "$conns" "$mode" 0.5
      RATE=() ANSWERED=() TICKS=()
      for r in $(seq 1 "$ROUNDS"); do
        if ((r % 2)); then
          run other "$PORT_OTHER" "$path" "$conns" "$mode" "$SECONDS_EACH"
          run this "$PORT_THIS" "$path" "$conns" "$mode" "$SECONDS_EACH"
        else
          run this "$PORT_THIS" "$path" "$conns" "$mode" "$SECONDS_EACH"
          run other "$PORT_OTHER" "$path" "$conns" "$mode" "$SECONDS_EACH"
        fi
      done
      awk -v p="$path" -v c="$conns" -v m="$mode" -v n="$ROUNDS" -v hz="$HZ" \
        -v ro="${RATE[other]}" -v rt="${RATE[this]}" -v ao="${ANSWERED[other]}" -v at="${ANSWERED[this]}" \
        -v to="${TICKS[other]}" -v tt="${TICKS[this]}" 'BEGIN {
          co = to > 0 ? ao * hz / to : 0; ct = tt > 0 ? at * hz / tt : 0
          printf "%-13s %5s %5s | %9d %9d %5.2fx | %11d %11d %5.2fx\n", p, c, m, ro / n, rt / n, rt / ro, co, ct,
            (co > 0 ? ct / co : 0) }'
    done
  done
done
