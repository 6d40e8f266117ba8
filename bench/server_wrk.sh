#!/usr/bin/env bash
# Load on the management server with wrk (run by hand; wrk is not a
# project dependency: apt-get install -y wrk). Serves the 100-item library
# of the library benchmark and reports wrk's figures for /api/library and
# /api/items, with the server's resident memory before and after each run.
#   bench/server_wrk.sh [build dir, default build]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
BIN="$BUILD/bench/server_bench"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install -y wrk)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD server_bench)" >&2; exit 1; }

PORT="${PORT:-18790}"
OUT="$(mktemp)"
"$BIN" --serve "$PORT" >"$OUT" &
SERVER=$!
trap 'kill -INT $SERVER 2>/dev/null || true; wait $SERVER 2>/dev/null || true; rm -f "$OUT"' EXIT
for _ in $(seq 1 600); do grep -q '^ready' "$OUT" && break; sleep 0.1; done
grep -q '^ready' "$OUT" || { echo "the server did not start" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$SERVER/status"; }
for path in /api/library /api/items; do
  echo "== $path"
  wrk -t2 -c50 -d1s "http://127.0.0.1:$PORT$path" >/dev/null  # warm-up
  echo "rss before: $(rss)"
  wrk -t2 -c50 -d5s --latency "http://127.0.0.1:$PORT$path"
  echo "rss after : $(rss)"
done
