#!/usr/bin/env bash
# Runs one fuzz target for longer: scripts/fuzz.sh fuzz_NAME [seconds] [jobs]
# (default 600 seconds, 1 job). Findings land in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh fuzz_NAME [seconds] [jobs]}
secs=${2:-600}
jobs=${3:-1}
bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DKUMCAT_BUILD_FUZZ=ON -DKUMCAT_SANITIZE=address,undefined \
  -DKUMCAT_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "$target"
mkdir -p build/fuzz/findings "build/fuzz/corpus/$target"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"build/fuzz/fuzz/$target" -max_total_time="$secs" -jobs="$jobs" -workers="$jobs" -max_len=4096 \
  -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/findings/ \
  "build/fuzz/corpus/$target" "fuzz/corpus/$target"
