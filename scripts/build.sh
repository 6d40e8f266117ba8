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
# A tree configured while the tests' packages were missing (the run
# command's) is configured again once a package it left out is installed
# (by the test command's set-up), unless only the program is built.
now_installed() {
  local what pkg
  for what in $(sed -n 's/^CW_LEFT_OUT:INTERNAL=//p' "$DIR/CMakeCache.txt" 2>/dev/null | tr ';' ' '); do
    case "$what" in tests) pkg=libgtest-dev ;; benchmarks) pkg=libbenchmark-dev ;; *) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' && return 0
  done
  return 1
}
program_only() { [ "$#" -gt 0 ] && [ -z "$(printf '%s\n' "$@" | grep -vx cobblewisp)" ]; }
if [ ! -f "$DIR/build.ninja" ] || { ! program_only "$@" && now_installed; }; then
  cmake -S "$ROOT" -B "$DIR" -G Ninja "${EXTRA[@]}" >/dev/null
fi
cmake --build "$DIR" -j"$(nproc)" ${@:+--target "$@"}
