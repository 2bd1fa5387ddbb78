#!/usr/bin/env bash
# The public header compiles warning-free as C99 and as C++17.
set -eu
inc=$1 cc=$2 cxx=$3
t=$(mktemp -d); trap 'rm -rf "$t"' EXIT
cat > "$t/h.c" <<'SRC'
#include "kumcat.h"
int main(void) {
  struct kumcat_stats s; kumcat_stats_t t2;
  int32_t (*fn)(struct kumcat_stats*) = kumcat_stats;
  kumcat_vault v; talveros_io io;
  (void)t2; (void)fn; (void)v; (void)io;
  s.struct_size = sizeof s;
  return (int)(s.struct_size == 0);
}
SRC
cp "$t/h.c" "$t/h.cpp"
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I"$inc" -c "$t/h.c" -o "$t/h.o"
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror -I"$inc" -c "$t/h.cpp" -o "$t/hpp.o"
echo "header ok as C99 and C++17"
