#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite under ctest.
#   ./test.sh             the normal build, in build/
#   ./test.sh --sanitize  60 seconds of fuzzing the readers (./fuzz.sh),
#                         then the suite under AddressSanitizer and UBSan,
#                         in build-sanitize/
#   ./test.sh --arm64     the libraries, quor-batch and their tests built for
#                         64-bit ARM in build-arm64/ and run under qemu
#                         (scripts/arm64.sh)
# Further arguments go to ctest (e.g. -L ui, -R Fits).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh

if [ "${1:-}" = "--arm64" ]; then
  shift
  exec scripts/arm64.sh "$@"
fi

if [ "${1:-}" = "--sanitize" ]; then
  shift
  ./fuzz.sh 60
  scripts/build.sh build-sanitize -DQUOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUOR_BENCH=OFF
  # Every sanitizer finding fails the run. The suppressions file may name
  # only leaks proven to belong to system libraries, each with its reason;
  # it names none.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0
  exec ctest --test-dir build-sanitize --output-on-failure -j2 "$@"
fi

# The benchmarks are ./bench.sh's, built with optimisation in build-bench/.
scripts/build.sh build -DQUOR_BENCH=OFF
exec ctest --test-dir build --output-on-failure -j2 "$@"
