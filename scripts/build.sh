#!/usr/bin/env bash
# Configures and builds into the given folder:
#   scripts/build.sh DIR [cmake options...] [-- TARGET...]
# Without targets it builds everything the configuration holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
[ $# -gt 0 ] && shift
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" -j2 "${targets[@]}"
