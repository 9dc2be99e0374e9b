#!/usr/bin/env bash
# Installs what is missing, builds the window program alone (not the tests
# or the benchmarks: ./test.sh and ./bench.sh build those), and opens the
# window. Arguments pass through to the program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build -- quor
exec build/bin/quor "$@"
