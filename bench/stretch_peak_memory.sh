#!/usr/bin/env bash
# Peak resident size of whole quor-batch runs (load, full-size chain, save to
# PNG) on a linear float32 stack of three colour planes, without --stretch
# and with --stretch auto, in interleaved pairs (each run a process of its
# own). Builds with optimisation in build-bench/ like ./bench.sh, unless
# QUOR_BATCH names a binary to measure instead.
#   bench/stretch_peak_memory.sh [WIDTH HEIGHT [ROUNDS]]
#   default: 6000 4000 2
#
# The stack is the benchmarks' sky (bench/fits_sky.h, written by
# quor-fits-load-memory make). The target: with --stretch auto at most 1.25
# times the peak without it. The figure is GNU time's maximum resident set
# size (%M).
set -euo pipefail
cd "$(dirname "$0")/.."
width=${1:-6000}
height=${2:-4000}
rounds=${3:-2}

scripts/install-deps.sh time
scripts/build-bench.sh quor-fits-load-memory >/dev/null
if [ -z "${QUOR_BATCH:-}" ]; then
  scripts/build-bench.sh quor-batch >/dev/null
  QUOR_BATCH=build-bench/bin/quor-batch
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-bench/bin/quor-fits-load-memory make "$work" "$width" "$height"
input=$work/sky-float32.fits

bgr_bytes=$((3 * width * height))
printf 'stack %d x %d, float32, BGR %.1f MB; quor-batch: %s\n' "$width" "$height" \
  "$(awk "BEGIN{print $bgr_bytes / 1e6}")" "$QUOR_BATCH"
printf '%-6s %-8s %12s %8s %10s\n' round stretch "peak MB" "x BGR" seconds
# The peak of one run, in KiB, and its seconds.
peak() {
  /usr/bin/time -f '%M %e' -o "$work/peak" "$QUOR_BATCH" --overwrite "$@" "$input" "$work/out.png" 2>"$work/log" \
    || { cat "$work/log" >&2; exit 1; }
  tail -n 1 "$work/peak"
}
none=()
auto=()
for round in $(seq 1 "$rounds"); do
  # Every other round the other order: neither run always follows the other.
  order=(none auto)
  [ $((round % 2)) -eq 0 ] && order=(auto none)
  for which in "${order[@]}"; do
    if [ "$which" = auto ]; then read -r kib seconds < <(peak --stretch auto); auto+=("$kib")
    else read -r kib seconds < <(peak); none+=("$kib"); fi
    printf '%-6s %-8s %12.1f %8.2f %10s\n' "$round" "$which" "$(awk "BEGIN{print $kib * 1024 / 1e6}")" \
      "$(awk "BEGIN{print $kib * 1024 / $bgr_bytes}")" "$seconds"
  done
done
largest() { printf '%s\n' "$@" | sort -n | tail -n 1; }
ratio=$(awk "BEGIN{printf \"%.4f\", $(largest "${auto[@]}") / $(largest "${none[@]}")}")
met=$(awk "BEGIN{print ($ratio <= 1.25) ? \"met\" : \"MISSED\"}")
printf 'largest peak with --stretch auto / without: %s (at most 1.25)  %s\n' "$ratio" "$met"
