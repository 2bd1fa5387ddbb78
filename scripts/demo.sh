#!/usr/bin/env bash
# The main job in one command: sets the machine up, builds the library and
# kumcat-scan, then scans the example library twice against one vault. The
# first run adds a record for every matched file; the second finds every one
# of them unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUMCAT_BUILD_TOOLS=ON -DKUMCAT_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target kumcat-scan >/dev/null

work=build/demo/run
rm -rf "$work"
mkdir -p "$work"
# The simulated queue accepts any credential; it is read from a file only.
(umask 077 && printf 'demo-queue-credential\n' > "$work/queue-credential")

scan() {
  build/demo/tools/kumcat-scan \
    --tree examples/library.json --routes examples/routes.json \
    --exclude "Movies/Heat (1995)/Sample" \
    --vault "$work/vault.db" --queue-credential-file "$work/queue-credential" --list "$@"
}

echo "=== first run: a new vault ==="
scan
echo
echo "=== second run: the same vault ==="
scan
