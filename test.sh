#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite under ctest.
#   ./test.sh             the normal build, in build/
#   ./test.sh --sanitize  AddressSanitizer and UBSan, in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh

build=build
cmake_args=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build=build-sanitize
  cmake_args=(-DQUOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUOR_BENCH=OFF)
fi
scripts/build.sh "$build" "${cmake_args[@]}"
ctest --test-dir "$build" --output-on-failure -j2 "$@"
