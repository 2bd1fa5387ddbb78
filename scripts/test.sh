#!/usr/bin/env bash
# The whole test suite: installs what it needs, then configures, builds and
# runs every test in a normal build, under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and cross-built for
# 64-bit and 32-bit ARM under qemu (scripts/cross.sh). Any warning (-Werror),
# failing test or sanitizer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Every test, fuzz run and helper script makes its scratch files under
# TMPDIR. The suites get a private one, which must be empty when they have
# all passed: a run that leaves files behind fails here.
tmp_root=${TMPDIR:-/tmp}
TMPDIR=$(mktemp -d "$tmp_root/kumcat-test.XXXXXX")
export TMPDIR
# A run stopped by a failing suite removes it too.
trap 'rm -rf "$TMPDIR"' EXIT
check_scratch() {
  local left
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  if [ -n "$left" ]; then
    echo "=== scratch files left behind in the temporary folder ==="
    echo "$left"
    rm -rf "$TMPDIR"
    exit 1
  fi
  rmdir "$TMPDIR"
}

total=0
count_passed() {
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "build/$1/ctest.log" | tail -n 1)
  total=$((total + ${n:-0}))
}
run_suite() {
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  (cd "build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900) | tee "build/$name/ctest.log"
  count_passed "$name"
}
# run_cross ARCH [asan]: the whole suite cross-built, every test under qemu.
run_cross() {
  bash scripts/cross.sh "$@"
  count_passed "$1${2:+-$2}"
}

run_suite normal
run_suite asan -DKUMCAT_SANITIZE=address,undefined -DKUMCAT_BUILD_TOOLS=ON
run_suite tsan -DKUMCAT_SANITIZE=thread -DKUMCAT_BUILD_TOOLS=OFF
# The whole suite again with allocation counting, under ASan: the tests that
# fail every allocation in turn run only in this build.
run_suite alloc -DKUMCAT_SANITIZE=address,undefined -DKUMCAT_FAULT_INJECTION=ON \
  -DKUMCAT_BUILD_TOOLS=OFF
# Every fuzz target over its seed corpus plus a fixed number of new inputs.
CC=clang CXX=clang++ run_suite fuzz -DKUMCAT_BUILD_FUZZ=ON -DKUMCAT_SANITIZE=address,undefined \
  -DKUMCAT_BUILD_TESTS=OFF -DKUMCAT_BUILD_TOOLS=OFF
# The library, kumcat-scan and every test for 64-bit and 32-bit ARM, and the
# 64-bit build again under ASan + UBSan (leak checking off under qemu).
run_cross arm64
run_cross armhf
run_cross arm64 asan
check_scratch
echo "=== all suites passed ==="
echo "tests: $total passed, 0 failed"
