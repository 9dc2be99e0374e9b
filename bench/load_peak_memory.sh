#!/usr/bin/env bash
# Peak memory of loading a file, against the 8-bit BGR picture it gives,
# each load in a process of its own: FITS files of float32 and int16
# samples (three colour planes), the int16 one tile-compressed (.fits.fz),
# and an RGB TIFF of float32 samples. Builds with optimisation in
# build-bench/ like ./bench.sh, unless QUOR_FITS_LOAD_MEMORY names a binary
# to measure instead (one linked with an older reader, to compare).
#   bench/load_peak_memory.sh [WIDTH HEIGHT]
#   default: 6000 4000
#
# "load" is the growth of the peak resident size over the load itself (the
# reader's memory, the picture included); "process" is the whole process's
# peak, libraries and all. The limits: a plain FITS load at most 3 x the
# picture; a TIFF at most 1.5 x the picture plus its largest strip or tile;
# a tile-compressed image at most 1.1 x its unpacked data and the picture.
set -euo pipefail
cd "$(dirname "$0")/.."
width=${1:-6000}
height=${2:-4000}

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
printf '%-20s %10s %8s %12s %8s\n' file "load MB" "x BGR" "process MB" "x BGR"
all_met=1
for file in sky-float32.fits sky-int16.fits sky-int16.fits.fz sky-float32.tif; do
  read -r load bgr process form < <("$QUOR_FITS_LOAD_MEMORY" load "$work/$file")
  case $file in
    *.tif) limit=$(awk "BEGIN{print 1.5 * $bgr + $form}"); says="1.5 x BGR + strip $(awk "BEGIN{printf \"%.2f\", $form / 1e6}") MB" ;;
    *.fz) limit=$(awk "BEGIN{print 1.1 * ($bgr + $form)}"); says="1.1 x (BGR + unpacked $(awk "BEGIN{printf \"%.1f\", $form / 1e6}") MB)" ;;
    *) limit=$((3 * bgr)); says="3 x BGR" ;;
  esac
  met=$(awk "BEGIN{print ($load <= $limit) ? \"met\" : \"MISSED\"}")
  [ "$met" = met ] || all_met=0
  printf '%-20s %10.1f %8.2f %12.1f %8.2f  (load at most %s = %.1f MB)  %s\n' "$file" \
    "$(awk "BEGIN{print $load / 1e6}")" "$(awk "BEGIN{print $load / $bgr}")" "$(awk "BEGIN{print $process / 1e6}")" \
    "$(awk "BEGIN{print $process / $bgr}")" "$says" "$(awk "BEGIN{print $limit / 1e6}")" "$met"
done
[ "$all_met" = 1 ] && echo "All targets met." || echo "Some targets MISSED."
