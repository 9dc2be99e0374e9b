#!/usr/bin/env bash
# Fuzzes the FITS reader for the given number of seconds: ./fuzz.sh SECONDS
# Builds with clang (libFuzzer, AddressSanitizer, UBSan) in build-fuzz/,
# seeds the corpus with the same small FITS files the tests write, and fails
# on a crash, a sanitizer report, or an allocation the input cannot justify.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:?usage: ./fuzz.sh SECONDS}
scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUOR_FUZZ=ON -DBUILD_TESTING=OFF -DQUOR_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2 --target quor-fits-fuzz quor-fits-seeds

seeds=build-fuzz/seeds
corpus=build-fuzz/corpus
rm -rf "$seeds"
build-fuzz/bin/quor-fits-seeds "$seeds"
mkdir -p "$corpus"
artifacts=build-fuzz/artifacts/
mkdir -p "$artifacts"

# Inputs are at most 64 KiB. The largest allocation such a file can justify
# is its BGR picture (3 bytes per input byte at BITPIX 8: 192 KiB) or one of
# the reader's blocks (512 KiB at most); one allocation of 16 MiB or more
# means a header's claim was believed, and fails the run.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
TMPDIR=$scratch build-fuzz/bin/quor-fits-fuzz -max_total_time="$seconds" -max_len=65536 \
  -malloc_limit_mb=16 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$corpus" "$seeds"
