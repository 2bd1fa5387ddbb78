#!/usr/bin/env bash
# The shared object must export exactly the names of the public interface.
# Given the source tree as well, every one of them must be defined with
# KU_EXPORT in src/, and nothing else with it.
set -eu
lib=$1 map=$2 srcdir=${3:-}
want=$(grep -o '\b\(kumcat\|ku_fake\)_[a-z0-9_]*' "$map" | sort -u)
got=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
if [ "$want" != "$got" ]; then
  echo "exported symbols differ from the interface:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
n=$(echo "$got" | wc -l)
nk=$(echo "$got" | grep -c '^kumcat_')
nf=$(echo "$got" | grep -c '^ku_fake_')
if [ "$n" -ne 59 ] || [ "$nk" -ne 48 ] || [ "$nf" -ne 11 ]; then
  echo "expected 48 kumcat_ and 11 ku_fake_ exports, got $nk and $nf"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/{print $2}')
case "$soname" in libtalveros-orlenda-media-categorizer.so.[0-9]*) ;; *) echo "bad SONAME '$soname'"; exit 1;; esac
if [ -n "$srcdir" ]; then
  cd "$srcdir"
  defined=$(grep -ho '^KU_EXPORT [^(]*(' src/*/*.cpp | grep -o '[a-z0-9_]*($' | tr -d '(' | sort)
  if [ "$defined" != "$want" ]; then
    echo "names defined with KU_EXPORT differ from the interface:"
    diff <(echo "$want") <(echo "$defined") || true
    exit 1
  fi
  # A definition of an exported name spelled another way (the body follows
  # on the same line or the next), or KU_EXPORT outside the library core.
  other=$(grep -nE "^[^ #/*].*\b($(echo "$want" | paste -sd'|'))\(" src/*/*.cpp kuffa/*.cpp common/*.cpp |
          grep -v ':KU_EXPORT ' | grep -v ';$' || true)
  stray=$(grep -rn 'KU_EXPORT' kuffa common include || true)
  if [ -n "$other$stray" ]; then
    echo "exports must be defined with KU_EXPORT in src/ only:"
    echo "$other$stray"
    exit 1
  fi
fi
echo "exports ok: $n names, SONAME $soname"
