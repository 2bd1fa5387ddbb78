#!/usr/bin/env bash
# Runs the binding's JUnit tests through the console launcher with the JVM's
# JNI checking on. Any warning of the checker (a leaked local reference, a
# JNI call with an exception pending, ...) fails the run, even when every
# test passed.
#   run_junit.sh JAVA CONSOLE_JAR JNI_LIBRARY CLASSPATH TESTS_JAR [launcher options]
set -uo pipefail
java=$1 console=$2 jni=$3 cp=$4 tests=$5
shift 5
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni -Dkumcat.jni.library="$jni" -jar "$console" \
  --class-path "$cp:$tests" --scan-class-path "$tests" --disable-banner --details=tree "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
if grep -q -e 'WARNING' -e 'FATAL ERROR in native method' "$log"; then
  echo "run_junit: the JVM's JNI checking reported a problem:" >&2
  grep -e 'WARNING' -e 'FATAL ERROR in native method' "$log" >&2
  exit 1
fi
exit "$rc"
