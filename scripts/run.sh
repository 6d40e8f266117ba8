#!/usr/bin/env bash
# Installs what building and running the program take (scripts/setup.sh run:
# never the tests' tools, and nothing is removed), builds the program and runs
# it with the given arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh" run >&2
"$ROOT/scripts/build.sh" release cobblewisp >&2
exec "$ROOT/build/cmd/cobblewisp/cobblewisp" "$@"
