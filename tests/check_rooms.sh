#!/usr/bin/env bash
# Every room of the library includes only the rooms it may use:
#
#   common/       itself
#   kuffa/        (storage layer) itself and common/
#   src/core/     itself, common/ and the public header
#   src/service/  itself, the core's ku_core.h, common/, the public header
#   src/scan/     itself, ku_core.h, ku_service.h, the storage layer's
#                 kuffa.h, common/, the public header
#
# and no room includes another's private header (ku_state.h of the core,
# ku_walk.h of the scan, kuffa_int.h of the storage layer). Each include is
# resolved as the compiler does: beside the including file first, then the
# library's include folders.
#
#   check_rooms.sh ROOT              checks the tree at ROOT
#   check_rooms.sh --self-test ROOT  also checks that a copy of it with one
#                                    forbidden include of each kind fails
set -eu

room_of() {
  case $1 in
    include/*) echo public ;;
    common/*) echo common ;;
    kuffa/*) echo storage ;;
    src/core/*) echo core ;;
    src/service/*) echo service ;;
    src/scan/*) echo scan ;;
    *) echo outside ;;
  esac
}

# The room that keeps a header to itself, or nothing.
private_room() {
  case $1 in
    src/core/ku_state.h) echo core ;;
    src/scan/ku_walk.h) echo scan ;;
    kuffa/kuffa_int.h) echo storage ;;
    *) echo "" ;;
  esac
}

may_use() {
  case "$1:$2" in
    common:common | storage:storage | storage:common) return 0 ;;
    core:core | core:common | core:public) return 0 ;;
    service:service | service:core | service:common | service:public) return 0 ;;
    scan:scan | scan:service | scan:core | scan:storage | scan:common | scan:public) return 0 ;;
  esac
  return 1
}

# The header an include names, relative to root; empty for a system header.
resolve() {
  local root=$1 file=$2 name=$3 quoted=$4 dir cand
  dir=$(dirname "$root/$file")
  if [ "$quoted" = 1 ] && [ -f "$dir/$name" ]; then
    realpath --relative-to="$root" "$dir/$name"
    return
  fi
  for cand in common include src kuffa; do
    if [ -f "$root/$cand/$name" ]; then
      realpath --relative-to="$root" "$root/$cand/$name"
      return
    fi
  done
  echo ""
}

check_tree() {
  local root=$1 bad=0 file room line name quoted target other owner
  while IFS= read -r file; do
    room=$(room_of "$file")
    while IFS= read -r line; do
      name=$(printf '%s' "$line" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*)[">].*/\1/')
      quoted=0
      case $line in *'"'*) quoted=1 ;; esac
      target=$(resolve "$root" "$file" "$name" "$quoted")
      [ -n "$target" ] || continue
      other=$(room_of "$target")
      owner=$(private_room "$target")
      if ! may_use "$room" "$other"; then
        echo "$file: the $room room may not include $target (the $other room)"
        bad=1
      elif [ -n "$owner" ] && [ "$owner" != "$room" ]; then
        echo "$file: $target is the $owner room's own header"
        bad=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$root/$file" || true)
  done < <(cd "$root" && find common kuffa src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  return $bad
}

if [ "${1:-}" = --self-test ]; then
  root=$2
  check_tree "$root"
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  # Each line: a file of the tree and an include it may not have.
  while IFS='|' read -r file inc; do
    rm -rf "$t/tree"
    mkdir -p "$t/tree"
    cp -r "$root/include" "$root/common" "$root/kuffa" "$root/src" "$t/tree/"
    printf '%s\n' "$inc" >> "$t/tree/$file"
    if check_tree "$t/tree" > "$t/out"; then
      echo "not caught: $inc in $file"
      exit 1
    fi
    echo "caught: $(head -1 "$t/out")"
  done <<'CASES'
src/core/kumcat_path.cpp|#include "../scan/ku_scan.h"
src/core/kumcat_state.cpp|#include "kuffa.h"
src/service/kumcat_io.cpp|#include "../core/ku_state.h"
src/service/kumcat_match.cpp|#include "scan/ku_walk.h"
src/scan/kumcat_walk.cpp|#include "kuffa_int.h"
kuffa/kuffa_fake.cpp|#include "../src/core/ku_core.h"
common/ku_toolkit.cpp|#include <kuffa.h>
CASES
  echo "rooms ok"
  exit 0
fi

check_tree "$1"
echo "rooms ok"
