#!/usr/bin/env bash
# Configures and builds into the given folder:
#   scripts/build.sh DIR [cmake options...] [-- TARGET...]
# Without targets it builds everything the configuration holds.
# Configuring's own messages are shown: among them what the denoiser and the
# Lab conversion are built from ("our own ..." or "OpenCV's own ... not the
# proven" release). QUOR_CMAKE_OPTIONS in the environment adds options to
# every configure (CI sets -DQUOR_REQUIRE_PROVEN_OPENCV=ON there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
[ $# -gt 0 ] && shift
targets=()
for t in "$@"; do targets+=(--target "$t"); done
# shellcheck disable=SC2086  # QUOR_CMAKE_OPTIONS is a list of words
cmake -S "$root" -B "$dir" -G Ninja ${QUOR_CMAKE_OPTIONS:-} "${options[@]}"
cmake --build "$dir" -j2 "${targets[@]}"
