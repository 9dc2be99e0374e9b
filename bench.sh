#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks with optimisation in a
# folder of their own (build-bench/), and runs them. Arguments pass through
# to the benchmark program, e.g. ./bench.sh --benchmark_filter=refresh
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BENCH=ON >/dev/null
# Only the benchmark and the library it times: the rest of the tree is not
# needed to measure the chain.
cmake --build build-bench -j2 --target quor-bench
exec build-bench/bin/quor-bench "$@"
