#!/usr/bin/env bash
# Peak memory of loading a FITS file, against the 8-bit BGR picture it
# gives: a float32 and an int16 file of three colour planes, each loaded in
# a process of its own. Builds with optimisation in build-bench/ like
# ./bench.sh, unless QUOR_FITS_LOAD_MEMORY names a binary to measure instead
# (one linked with an older reader, to compare).
#   bench/load_peak_memory.sh [WIDTH HEIGHT]
#   default: 6000 4000
#
# "load" is the growth of the peak resident size over the load itself (the
# reader's memory, the picture included); "process" is the whole process's
# peak, libraries and all.
set -euo pipefail
cd "$(dirname "$0")/.."
width=${1:-6000}
height=${2:-4000}
limit=3

scripts/install-deps.sh
if [ -z "${QUOR_FITS_LOAD_MEMORY:-}" ]; then
  scripts/build-bench.sh quor-fits-load-memory >/dev/null
  QUOR_FITS_LOAD_MEMORY=build-bench/bin/quor-fits-load-memory
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$QUOR_FITS_LOAD_MEMORY" make "$work" "$width" "$height"

bgr_bytes=$((3 * width * height))
printf 'picture %d x %d, three planes, BGR %.1f MB; %s\n' "$width" "$height" \
  "$(awk "BEGIN{print $bgr_bytes / 1e6}")" "$QUOR_FITS_LOAD_MEMORY"
printf '%-8s %12s %8s %14s %8s\n' samples "load MB" "x BGR" "process MB" "x BGR"
all_met=1
for type in float32 int16; do
  read -r load bgr process < <("$QUOR_FITS_LOAD_MEMORY" load "$work/sky-$type.fits")
  ratio=$(awk "BEGIN{print $load / $bgr}")
  met=$(awk "BEGIN{print ($ratio <= $limit) ? \"met\" : \"MISSED\"}")
  [ "$met" = met ] || all_met=0
  printf '%-8s %12.1f %8.2f %14.1f %8.2f  (load at most %s x BGR)  %s\n' "$type" \
    "$(awk "BEGIN{print $load / 1e6}")" "$ratio" "$(awk "BEGIN{print $process / 1e6}")" \
    "$(awk "BEGIN{print $process / $bgr}")" "$limit" "$met"
done
[ "$all_met" = 1 ] && echo "All targets met." || echo "Some targets MISSED."
