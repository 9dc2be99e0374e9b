#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks with optimisation in a
# folder of their own (build-bench/), and runs them. Arguments pass through
# to the benchmark program, e.g. ./bench.sh --benchmark_filter=refresh
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BENCH=ON >/dev/null
# Only the benchmark, the library it times and quor-batch, which its batch
# group runs: the rest of the tree is not needed.
cmake --build build-bench -j2 --target quor-bench quor-batch
exec build-bench/bin/quor-bench "$@"
