#!/usr/bin/env bash
# The shared object must export exactly the names of the public interface.
set -eu
lib=$1 map=$2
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
if [ "$n" -ne 53 ] || [ "$nk" -ne 42 ] || [ "$nf" -ne 11 ]; then
  echo "expected 42 kumcat_ and 11 ku_fake_ exports, got $nk and $nf"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/{print $2}')
case "$soname" in libtalveros-orlenda-media-categorizer.so.[0-9]*) ;; *) echo "bad SONAME '$soname'"; exit 1;; esac
echo "exports ok: $n names, SONAME $soname"
