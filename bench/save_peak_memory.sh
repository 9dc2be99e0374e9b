#!/usr/bin/env bash
# Peak resident size of a whole quor-batch run (load, full-size chain, save)
# on one large picture, for each output format, against the 8-bit BGR size of
# the picture. Builds quor-batch with optimisation in build-bench/ like
# ./bench.sh, unless QUOR_BATCH names a binary to measure instead (an older
# build, to compare).
#   bench/save_peak_memory.sh [WIDTH HEIGHT [EXTENSION...]]
#   default: 6000 4000 fits tif png
#
# The input is a PPM picture made here: a gradient with noise of 16 levels,
# like a sky background, different in each channel. Each run uses the
# controls' start values, as quor-batch does without options (Magic 50, Noise
# Reduction 3, Opacity 20, no mask blur, no colour changes), and then once
# more with every stage of the chain active, as bench/quor_memory.cpp does.
# The figure is GNU time's maximum resident set size (%M).
set -euo pipefail
cd "$(dirname "$0")/.."
width=${1:-6000}
height=${2:-4000}
shift $(( $# >= 2 ? 2 : $# ))
extensions=("$@")
[ ${#extensions[@]} -eq 0 ] && extensions=(fits tif png)

scripts/install-deps.sh time python3
if [ -z "${QUOR_BATCH:-}" ]; then
  scripts/build-bench.sh quor-batch >/dev/null
  QUOR_BATCH=build-bench/bin/quor-batch
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$width" "$height" "$work/input.ppm" <<'EOF'
import random, sys
width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
random.seed(1)
with open(path, "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (width, height))
    for y in range(height):
        base = 20 + 180 * y // max(height - 1, 1)
        # Each byte becomes base + its low 4 bits, plus a little per channel.
        row = random.randbytes(3 * width)
        out.write(row.translate(bytes(min(255, base + (v & 15) + 8 * (v % 3 == 0)) for v in range(256))))
EOF

bgr_bytes=$((3 * width * height))
printf 'picture %d x %d, BGR %.1f MB; quor-batch: %s\n' "$width" "$height" "$(awk "BEGIN{print $bgr_bytes / 1e6}")" "$QUOR_BATCH"
printf '%-10s %-6s %12s %8s\n' controls output "peak MB" "x BGR"
for controls in start all; do
  options=()
  [ "$controls" = all ] && options=(--magic 70 --noise-reduction 3 --enable-blur --blur 2 --temperature 30 --saturation 120 --contrast 110)
  for extension in "${extensions[@]}"; do
    out="$work/out.$extension"
    rm -f "$out"
    /usr/bin/time -f %M -o "$work/peak" "$QUOR_BATCH" "${options[@]}" "$work/input.ppm" "$out" 2>"$work/log" \
      || { cat "$work/log" >&2; exit 1; }
    kib=$(tail -n 1 "$work/peak")
    printf '%-10s %-6s %12.1f %8.2f\n' "$controls" ".$extension" "$(awk "BEGIN{print $kib * 1024 / 1e6}")" \
      "$(awk "BEGIN{print $kib * 1024 / $bgr_bytes}")"
    # QUOR_KEEP_OUTPUTS=DIR keeps the files, to compare two builds' bytes.
    if [ -n "${QUOR_KEEP_OUTPUTS:-}" ]; then cp "$out" "$QUOR_KEEP_OUTPUTS/$controls.$extension"; fi
  done
done
