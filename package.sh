#!/usr/bin/env bash
# Installs what is missing, builds QUOR with optimisation in a folder of its
# own (build-package/, without tests or benchmarks), makes the Debian package
# there and prints its path, and only that, on standard output:
#   sudo apt-get install "$(./package.sh)"
set -euo pipefail
cd "$(dirname "$0")"
# cpack's DEB generator finds the libraries the programs need through
# dpkg-shlibdeps (dpkg-dev), which needs file.
scripts/install-deps.sh dpkg-dev file
scripts/build.sh build-package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUOR_BENCH=OFF >&2
rm -f build-package/*.deb
(cd build-package && cpack -G DEB) >build-package/cpack.log 2>&1 || {
  cat build-package/cpack.log >&2
  exit 1
}
package=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' build-package/cpack.log)
[ -f "$package" ] || { cat build-package/cpack.log >&2; echo "package.sh: cpack named no package" >&2; exit 1; }
echo "$package"
