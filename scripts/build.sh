#!/usr/bin/env bash
# Configures and builds into the given folder: scripts/build.sh DIR [cmake options...]
# Configuring's own messages are shown: among them what the denoiser and the
# Lab conversion are built from ("our own ..." or "OpenCV's own ... not the
# proven" release). QUOR_CMAKE_OPTIONS in the environment adds options to
# every configure (CI sets -DQUOR_REQUIRE_PROVEN_OPENCV=ON there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
# shellcheck disable=SC2086  # QUOR_CMAKE_OPTIONS is a list of words
cmake -S "$root" -B "$dir" -G Ninja ${QUOR_CMAKE_OPTIONS:-} "$@"
cmake --build "$dir" -j2
