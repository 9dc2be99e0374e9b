#!/usr/bin/env bash
# Fuzzes the readers for the given number of seconds in all, shared between
# the targets: ./fuzz.sh SECONDS
#   quor-fits-fuzz         the FITS reader on plain files
#   quor-fits-packed-fuzz  the FITS reader on gzip and tile-compressed files
#   quor-tiff-fuzz         the reader of floating-point and 32-bit TIFF
# Builds with clang (libFuzzer, AddressSanitizer, UBSan) in build-fuzz/,
# seeds each corpus with small files the tests' own writers make, and fails
# on a crash, a sanitizer report, or an allocation the input cannot justify.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:?usage: ./fuzz.sh SECONDS}
scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUOR_FUZZ=ON -DBUILD_TESTING=OFF -DQUOR_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2 --target quor-fits-fuzz quor-fits-packed-fuzz quor-tiff-fuzz quor-fuzz-seeds

seeds=build-fuzz/seeds
rm -rf "$seeds"
build-fuzz/bin/quor-fuzz-seeds "$seeds"
artifacts=build-fuzz/artifacts/
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Half the time for the plain FITS reader, whose inputs reach the most code,
# a quarter for each of the others. Each fuzzer runs on one core: the plain
# FITS reader on one, the other two one after the other on the second, so
# the whole takes half the given time on a machine with two cores or more.
share() { echo $(( seconds * $1 / 4 > 0 ? seconds * $1 / 4 : 1 )); }

# run TARGET CORPUS SECONDS MAX_LEN MALLOC_LIMIT_MB [LEAK_SUPPRESSIONS]
run() {
  mkdir -p "build-fuzz/corpus/$2"
  TMPDIR=$scratch LSAN_OPTIONS=suppressions=${6:-/dev/null}:print_suppressions=0 "build-fuzz/bin/$1" -max_total_time="$3" -max_len="$4" -malloc_limit_mb="$5" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "build-fuzz/corpus/$2" "$seeds/$2"
}

# Plain FITS: inputs of at most 64 KiB. The largest allocation such a file
# can justify is its BGR picture (3 bytes per input byte at BITPIX 8:
# 192 KiB) or one of the reader's blocks (512 KiB at most); one allocation of
# 16 MiB or more means a header's claim was believed, and fails the run.
plain_fits() { run quor-fits-fuzz fits "$(share 2)" 65536 16; }
# Float TIFF: compressed strips justify more than their size; inputs of at
# most 8 KiB in codecs of bounded expansion, and a limit of 64 MiB (see
# tests/fuzz/tiff_reader_fuzz.cpp).
# Compressed FITS: what an input unpacks to is not bounded by its size; the
# target reads only inputs whose stated need is within 48 MiB, and fails on
# any allocation beyond 64 MiB (see tests/fuzz/fits_packed_fuzz.cpp).
tiff_then_packed() {
  run quor-tiff-fuzz tiff "$(share 1)" 8192 64 &&
    run quor-fits-packed-fuzz packed "$(share 1)" 16384 64 "$PWD/tests/fuzz/packed_leaks.supp"
}

# Each lane writes to a log of its own, shown whole when both are done, so
# that the two fuzzers' reports never interleave.
plain_fits >"$scratch/fits.log" 2>&1 &
fits_lane=$!
tiff_status=0
tiff_then_packed >"$scratch/tiff-and-packed.log" 2>&1 || tiff_status=$?
fits_status=0
wait "$fits_lane" || fits_status=$?
cat "$scratch/fits.log" "$scratch/tiff-and-packed.log"
if [ "$fits_status" -ne 0 ] || [ "$tiff_status" -ne 0 ]; then
  echo "fuzz.sh: a fuzzer failed (plain FITS: status $fits_status; TIFF, then compressed FITS: status $tiff_status);" \
    "its input is in $artifacts" >&2
  exit 1
fi
