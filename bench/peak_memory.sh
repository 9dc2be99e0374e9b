#!/usr/bin/env bash
# Peak memory of the denoisers on a 6000 x 4000 picture, ours against
# OpenCV's, each run in a process of its own. Builds with optimisation in
# build-bench/ like ./bench.sh.
#   bench/peak_memory.sh [WIDTH HEIGHT]
set -euo pipefail
cd "$(dirname "$0")/.."
width=${1:-6000}
height=${2:-4000}
scripts/install-deps.sh
scripts/build-bench.sh quor-denoise-memory >/dev/null
for denoiser in opencv quor; do
  build-bench/bin/quor-denoise-memory "$width" "$height" "$denoiser"
done
