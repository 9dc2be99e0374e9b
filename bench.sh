#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks with optimisation in a
# folder of their own (build-bench/), and runs them. Arguments pass through
# to the benchmark program, e.g. ./bench.sh --benchmark_filter=refresh
set -euo pipefail
cd "$(dirname "$0")"
# funpack (Debian's libcfitsio-bin), which the tile-compressed FITS load is
# timed against.
scripts/install-deps.sh libcfitsio-bin
# Only the benchmark and the library it times: the rest of the tree is not
# needed to measure the chain.
scripts/build-bench.sh quor-bench
exec build-bench/bin/quor-bench "$@"
