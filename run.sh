#!/usr/bin/env bash
# Installs what is missing, builds, and opens the window. Arguments pass
# through to the program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh build
exec build/bin/quor "$@"
