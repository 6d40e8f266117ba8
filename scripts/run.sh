#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it with the given arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh" >&2
"$ROOT/scripts/build.sh" release cobblewisp >&2
exec "$ROOT/build/cmd/cobblewisp/cobblewisp" "$@"
