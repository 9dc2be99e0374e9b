#!/usr/bin/env bash
# Builds the named targets with optimisation in build-bench/, the one folder
# every benchmark and memory script measures from:
#   scripts/build-bench.sh TARGET...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" libbenchmark-dev
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BENCH=ON >/dev/null
cmake --build "$root/build-bench" -j2 --target "$@"
