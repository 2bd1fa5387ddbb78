#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them. Pass a benchmark
# program name, e.g. bench_kuffa, to run only that one; any further arguments
# go to that program (bench_floor takes --rounds=N and --sizes=A,B).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKUMCAT_BUILD_BENCH=ON -DKUMCAT_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
only="${1:-}"
[ $# -gt 0 ] && shift
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  echo "=== $name ==="
  if [ "$name" = bench_floor ]; then
    # Its own rounds: the floor beside the hosted scans, interleaved.
    "$b" "$@"
  else
    "$b" --benchmark_counters_tabular=true "$@"
  fi
done
