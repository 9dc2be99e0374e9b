#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing QUOR need,
# and any named as arguments, and only those that are missing: with
# everything present it asks apt nothing and returns at once.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  # the window (Qt's development package brings OpenGL's and the platform
  # plugins with it)
  qt6-base-dev
  libopencv-dev
  # FITS: reading and writing, and the tests' independent check of written
  # files; the tests' gzip-compressed fixtures
  libcfitsio-dev fitsverify zlib1g-dev
  # the tests map saved pictures' pixels to the sky with it
  wcslib-dev
  # the 16-bit TIFF writer (OpenCV's TIFF support already brings the library)
  libtiff-dev
  # the PNG reader, which calls libpng as OpenCV does (the same library)
  libpng-dev
  # faults injected at chosen system calls in the tests (signals mid-save)
  strace
  # ACLs and extended attributes set and read back around a replace
  acl attr
  # an SD card's exFAT, which ignores case, made in a file and mounted by the
  # tests where the kernel has no exfat driver of its own
  exfatprogs exfat-fuse
  libgtest-dev
  # portable SIMD with run-time dispatch, for the denoiser and the FITS reader
  libhwy-dev
  # a font for the window's text, which the window tests lay out
  fonts-dejavu-core
  # the fuzzer and the sanitizers' runtime (./test.sh --sanitize)
  clang libclang-rt-dev
  # the window's icon (Qt's SVG plugins), and checking what installing adds:
  # the menu entry, the manual pages and the AppStream metadata
  libqt6svg6 desktop-file-utils man-db groff-base appstream
  # the Debian package: cpack finds the libraries the programs need through
  # dpkg-shlibdeps (dpkg-dev), which needs file; the install test runs
  # lintian on the package
  dpkg-dev file lintian
)
# Scripts that need more name it on the command line: the benchmarks
# (scripts/build-bench.sh), the arm64 build (scripts/arm64.sh), ./package.sh.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
