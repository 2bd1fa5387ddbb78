#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (pass a benchmark
# program name, e.g. bench_kuffa, to run only that one).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKUMCAT_BUILD_BENCH=ON -DKUMCAT_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  if [ $# -gt 0 ] && [ "$(basename "$b")" != "$1" ]; then continue; fi
  echo "=== $(basename "$b") ==="
  "$b" --benchmark_counters_tabular=true
done
