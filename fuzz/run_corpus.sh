#!/usr/bin/env bash
# Runs a fuzz target over its seed corpus, then over a fixed number of
# generated inputs (seeded, so a run is repeatable). New inputs go to a
# scratch folder; the corpus in the repository is left as it is.
set -eu
bin=$1 corpus=$2 runs=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$corpus"
# Not exec: the trap must run once the fuzzer has ended, whatever its status.
"$bin" -runs="$runs" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
  -artifact_prefix="$scratch/" "$scratch" "$corpus"
