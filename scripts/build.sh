#!/usr/bin/env bash
# Configures and builds one tree. Usage: build.sh [release|asan|fuzz] [targets...]
# The fuzz tree (clang, libFuzzer, ASan+UBSan) builds the fuzz targets only.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
KIND="${1:-release}"; shift || true
case "$KIND" in
  release) DIR="$ROOT/build"; EXTRA=() ;;
  asan)    DIR="$ROOT/build-asan"; EXTRA=(-DCW_SANITIZE=ON -DCW_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  fuzz)    DIR="$ROOT/build-fuzz"
           EXTRA=(-DCW_FUZZ=ON -DCW_TESTS=OFF -DCW_BENCH=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
           (($#)) || set -- fuzz ;;
  *) echo "build.sh: unknown build kind $KIND" >&2; exit 2 ;;
esac
if [ ! -f "$DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$DIR" -G Ninja "${EXTRA[@]}" >/dev/null
fi
cmake --build "$DIR" -j"$(nproc)" ${@:+--target "$@"}
