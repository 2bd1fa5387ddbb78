#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a tiny C consumer
# through find_package(kumcat) and through pkg-config.
set -eu
src=$1 bin=$2 cc=$3
t=$(mktemp -d); trap 'rm -rf "$t"' EXIT
cmake --install "$bin" --prefix "$t/prefix" >/dev/null
mkdir -p "$t/consumer"
cat > "$t/consumer/main.c" <<'SRC'
#include <kumcat.h>
#include <stdio.h>
int main(void) {
  if (kumcat_set_max_depth(7) != KUMCAT_OK) return 1;
  if (kumcat_set_max_depth(0) != KUMCAT_ERR_INVALID_ARG) return 2;
  printf("%s\n", kumcat_last_error());
  return 0;
}
SRC
cat > "$t/consumer/CMakeLists.txt" <<'SRC'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(kumcat 1 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE kumcat::kumcat)
SRC
cmake -S "$t/consumer" -B "$t/cbuild" -DCMAKE_PREFIX_PATH="$t/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$t/cbuild" >/dev/null
out=$(LD_LIBRARY_PATH="$t/prefix/lib" "$t/cbuild/consumer")
[ "$out" = "max depth must be 1..4096 (got 0)" ] || { echo "find_package consumer printed '$out'"; exit 1; }
libdir=$(ls -d "$t"/prefix/lib*/pkgconfig | head -n1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs kumcat)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror "$t/consumer/main.c" -o "$t/pc_consumer" $flags
out=$(LD_LIBRARY_PATH="$(dirname "$libdir")" "$t/pc_consumer")
[ "$out" = "max depth must be 1..4096 (got 0)" ] || { echo "pkg-config consumer printed '$out'"; exit 1; }
echo "install ok: find_package and pkg-config consumers run"
