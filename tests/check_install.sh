#!/usr/bin/env bash
# Installs the library twice into scratch prefixes, as the build tree at hand
# has it and, from a second build of the library alone, with the multiarch
# libdir lib/MULTIARCH; for each, builds a tiny C consumer through
# find_package(kumcat) and one through pkg-config, and runs both.
#
#   check_install.sh SRC BIN CC MULTIARCH [TOOLCHAIN SYSROOT TARGET_LIBS EMULATOR...]
#
# With a toolchain file the consumers are cross-built with it, linked against
# the target's libraries in SYSROOT (TARGET_LIBS: their folders) and run
# under EMULATOR.
set -eu
src=$1 bin=$2 cc=$3 multiarch=$4
toolchain=${5:-} sysroot=${6:-} target_libs=${7:-}
emulator=("${@:8}")
t=$(mktemp -d); trap 'rm -rf "$t"' EXIT

want="max depth must be 1..4096 (got 0)"
cross=()
if [ -n "$toolchain" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKUMCAT_CROSS_SYSROOT="$sysroot")
fi

cat > "$t/main.c" <<'SRC'
#include <kumcat.h>
#include <stdio.h>
int main(void) {
  if (kumcat_set_max_depth(7) != KUMCAT_OK) return 1;
  if (kumcat_set_max_depth(0) != KUMCAT_ERR_INVALID_ARG) return 2;
  printf("%s\n", kumcat_last_error());
  return 0;
}
SRC
mkdir -p "$t/consumer"
cp "$t/main.c" "$t/consumer/main.c"
cat > "$t/consumer/CMakeLists.txt" <<'SRC'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(kumcat 1 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE kumcat::kumcat)
SRC

run() {
  if [ ${#emulator[@]} -gt 0 ]; then "${emulator[@]}" "$@"; else "$@"; fi
}

# consume PREFIX LIBDIR NAME: both consumers against the install in PREFIX.
consume() {
  local prefix=$1 libdir=$2 name=$3 out flags
  [ -f "$prefix/$libdir/pkgconfig/kumcat.pc" ] || { echo "$name: no $libdir/pkgconfig/kumcat.pc"; exit 1; }
  [ -f "$prefix/$libdir/cmake/kumcat/kumcatConfig.cmake" ] || { echo "$name: no CMake package in $libdir"; exit 1; }

  local where=(-DCMAKE_PREFIX_PATH="$prefix")
  # A cross build searches packages under its find roots only: the staged
  # prefix is one of them.
  [ -n "$toolchain" ] && where=(-DCMAKE_FIND_ROOT_PATH="$prefix")
  cmake -S "$t/consumer" -B "$t/cbuild-$name" "${cross[@]}" "${where[@]}" -DCMAKE_C_COMPILER="$cc" >/dev/null
  cmake --build "$t/cbuild-$name" >/dev/null
  out=$(run "$t/cbuild-$name/consumer")
  [ "$out" = "$want" ] || { echo "$name: find_package consumer printed '$out'"; exit 1; }

  local pcpath="$prefix/$libdir/pkgconfig" pcenv=()
  if [ -n "$toolchain" ]; then
    # The target's yyjson.pc answers the library's private requirement.
    pcenv=(PKG_CONFIG_LIBDIR="$pcpath:$sysroot/usr/lib/$multiarch/pkgconfig:$sysroot/usr/share/pkgconfig")
  else
    pcenv=(PKG_CONFIG_PATH="$pcpath")
  fi
  [ "$(env "${pcenv[@]}" pkg-config --variable=libdir kumcat | xargs realpath)" = "$(realpath "$prefix/$libdir")" ] ||
    { echo "$name: kumcat.pc names the libdir $(env "${pcenv[@]}" pkg-config --variable=libdir kumcat)"; exit 1; }
  [ "$(env "${pcenv[@]}" pkg-config --variable=includedir kumcat | xargs realpath)" = "$(realpath "$prefix/include")" ] ||
    { echo "$name: kumcat.pc names the includedir $(env "${pcenv[@]}" pkg-config --variable=includedir kumcat)"; exit 1; }
  [ "$(env "${pcenv[@]}" pkg-config --print-requires-private kumcat)" = "yyjson >= 0.12" ] ||
    { echo "$name: kumcat.pc does not require yyjson >= 0.12"; exit 1; }
  flags=$(env "${pcenv[@]}" pkg-config --cflags --libs kumcat)
  local link=(-Wl,-rpath,"$prefix/$libdir")
  [ -n "$target_libs" ] && link+=(-Wl,-rpath-link,"$target_libs")
  # shellcheck disable=SC2086
  "$cc" -std=c99 -Wall -Wextra -Werror "$t/main.c" -o "$t/pc-$name" $flags "${link[@]}"
  out=$(run "$t/pc-$name")
  [ "$out" = "$want" ] || { echo "$name: pkg-config consumer printed '$out'"; exit 1; }
}

# The build tree at hand, with its own libdir.
cmake --install "$bin" --prefix "$t/plain" >/dev/null
plain_libdir=$(cd "$t/plain" && ls -d lib*/pkgconfig lib*/*/pkgconfig 2>/dev/null | head -n 1)
consume "$t/plain" "${plain_libdir%/pkgconfig}" plain

# The library alone, configured for a multiarch libdir as Debian installs it.
cmake -S "$src" -B "$t/mbuild" "${cross[@]}" -DCMAKE_C_COMPILER="$cc" -DKUMCAT_BUILD_TESTS=OFF \
  -DKUMCAT_BUILD_TOOLS=OFF -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" >/dev/null
cmake --build "$t/mbuild" --target kumcat -j 2 >/dev/null
cmake --install "$t/mbuild" --prefix "$t/multiarch" >/dev/null
consume "$t/multiarch" "lib/$multiarch" multiarch

echo "install ok: find_package and pkg-config consumers run, with libdir ${plain_libdir%/pkgconfig} and lib/$multiarch"
