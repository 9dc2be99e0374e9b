#!/usr/bin/env bash
# Configuring with a flag that relaxes IEEE arithmetic must stop, in the
# compile flags and in the link flags alike: once linked with -ffast-math,
# the process runs with flush-to-zero whatever the compile options were.
#   relaxed_math_test.sh CMAKE SOURCE_DIR
set -uo pipefail
cmake=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
check() {
  local setting=$1 flag=$2
  local log="$work/log"
  if "$cmake" -S "$source" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DQUOR_BENCH=OFF "$setting" >"$log" 2>&1; then
    echo "FAIL: configuring with $setting succeeded"
    failed=1
  elif ! tr -s ' \n' ' ' <"$log" | grep -q "holds $flag, which relaxes IEEE floating-point arithmetic"; then
    echo "FAIL: configuring with $setting stopped without naming $flag:"
    cat "$log"
    failed=1
  else
    echo "ok: $setting"
  fi
  rm -rf "$work/build"
}
check "-DCMAKE_CXX_FLAGS=-ffast-math" -ffast-math
check "-DCMAKE_CXX_FLAGS=-O2 -Ofast" -Ofast
check "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -ffp-contract=fast" -ffp-contract=fast
check "-DCMAKE_EXE_LINKER_FLAGS=-ffast-math" -ffast-math
check "-DCMAKE_SHARED_LINKER_FLAGS=-Ofast" -Ofast
exit $failed
