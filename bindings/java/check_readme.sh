#!/usr/bin/env bash
# Runs the README's Java blocks ("<!-- readme-test: java-... -->") as
# written, in a stand-in of a checkout whose build/java is the build under
# test, with a home folder holding ~/Videos as the README describes.
#   check_readme.sh SOURCE_DIR BUILD_DIR JAVA_BIN_DIR
set -euo pipefail
src=$1 build=$2 javabin=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/checkout/build" "$tmp/home/Videos/Movies" "$tmp/home/Videos/TV/Breaking Bad"
ln -s "$build" "$tmp/checkout/build/java"
truncate -s 1000 "$tmp/home/Videos/Movies/The.Matrix.1999.mkv"
truncate -s 2000 "$tmp/home/Videos/TV/Breaking Bad/Breaking.Bad.S01E02.720p.mkv"

block() {
  python3 - "$src/README.md" "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"<!-- readme-test: " + re.escape(sys.argv[2]) + r" -->\n\n((?:    .*\n|\n)+)", text)
if not m:
    sys.exit("README has no block " + sys.argv[2])
sys.stdout.write("".join(l[4:] + "\n" if l else "\n" for l in m.group(1).rstrip("\n").split("\n")))
PY
}

run() {
  block "$1" > "$tmp/$1.sh"
  (cd "$tmp/checkout" && HOME="$tmp/home" PATH="$javabin:$PATH" bash -euo pipefail "$tmp/$1.sh") > "$tmp/$1.out" 2>&1 ||
    { cat "$tmp/$1.out"; echo "check_readme: block $1 failed"; exit 1; }
  cat "$tmp/$1.out"
}
expect() {
  grep -qF -- "$2" "$tmp/$1.out" || { echo "check_readme: block $1 printed no '$2'"; exit 1; }
}

run java-example
expect java-example "2 added, 0 updated, 0 unchanged"
expect java-example "requests: 3 (answers from the cache: 0)"
expect java-example "ADDED TV/Breaking Bad/Breaking.Bad.S01E02.720p.mkv_2000 tt0903747 S1 E2"
expect java-example "2 unchanged"
expect java-example "requests: 0 (answers from the cache: 3)"
run java-own
expect java-own "ADDED Movies/The.Matrix.1999.mkv_1000 tt0133093"
echo "check_readme: both blocks ran as written"
