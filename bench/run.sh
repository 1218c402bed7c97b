#!/usr/bin/env bash
# Runs every benchmark against the build in $1 (default: build) and prints its figures.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
status=0

section() { printf '\n==== %s ====\n' "$1"; }

for bin in "$BUILD"/*_bench; do
  [[ -x "$bin" ]] || continue
  section "$(basename "$bin")"
  "$bin" --benchmark_min_time=0.5 || status=1
done

for script in bench/*_bench.sh; do
  [[ -x "$script" ]] || continue
  section "$(basename "$script")"
  "$script" "$BUILD" || status=1
done
exit $status
