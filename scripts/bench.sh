#!/usr/bin/env bash
# Runs every benchmark binary of the build; figures go to bench/RESULTS.md by hand,
# with the machine they ran on.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "${@:2}"
done
